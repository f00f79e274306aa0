#pragma once

// The resident set of a process as the kernel reports it, for memory checks
// that measure the real process.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace testsupport {

// VmRSS of process `pid` (this process when 0) in kilobytes; -1 when the
// process or the line cannot be read.
inline long residentSetKb(qint64 pid = 0)
{
    QFile status(pid == 0 ? QStringLiteral("/proc/self/status") : QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            bool ok = false;
            const long kb = line.mid(6).trimmed().split(' ').first().toLong(&ok);
            return ok ? kb : -1;
        }
    }
    return -1;
}

}
