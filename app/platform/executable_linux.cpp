#include "platform/executable.h"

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
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return std::string();
    }
    std::string path(self, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1) + kStreamProgramName;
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
