/*
 * Finds the executable's folder through the /proc/self/exe link, and names the stream program from
 * a process-wide override, falling back to the file beside this program.
 */
#include "platform/executable.h"
#include "platform/programfolder.h"

#include <QFileInfo>

#include <string>

namespace platform {

namespace {

QString& streamProgramOverride()
{
    // An empty string means no override.
    static QString path;
    return path;
}

}

QString executableDirectory()
{
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // An unresolved link gives an empty string; otherwise absolutePath drops the file name and
    // leaves no trailing separator.
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

QString streamProgram()
{
    if (!streamProgramOverride().isEmpty()) {
        return streamProgramOverride();
    }
    return QString::fromStdString(fileBesideThisProgram(kStreamProgramName));
}

void setStreamProgram(const QString& path)
{
    streamProgramOverride() = path;
}

int execStreamProgram(char** argv)
{
    return execProgramBesideThisOne(kStreamProgramName, argv);
}

}
