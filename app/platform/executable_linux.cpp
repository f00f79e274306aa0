#include "platform/executable.h"
#include "platform/programfolder.h"

#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

constexpr char kStreamProgramName[] = "kivo-stream";

QString& streamProgramOverride()
{
    static QString path;
    return path;
}

// Plain system calls: this runs first thing in `main`.
std::string streamProgramBesideThisOne()
{
    return fileBesideThisProgram(kStreamProgramName);
}

}

QString executableDirectory()
{
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

QString streamProgram()
{
    if (!streamProgramOverride().isEmpty()) {
        return streamProgramOverride();
    }
    return QString::fromStdString(streamProgramBesideThisOne());
}

void setStreamProgram(const QString& path)
{
    streamProgramOverride() = path;
}

int execStreamProgram(char** argv)
{
    const std::string program = streamProgramBesideThisOne();
    if (!program.empty()) {
        execv(program.c_str(), argv);
    }
    const int error = errno;
    std::fprintf(stderr, "Cannot start %s: %s\n", program.empty() ? kStreamProgramName : program.c_str(),
                 std::strerror(error));
    return 127;
}

}
