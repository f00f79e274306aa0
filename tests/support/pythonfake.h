#pragma once

// The fakes of tests/fakes run with Debian's Python in a QProcess: started
// with the fakes on their module path and their standard error passed
// through, most of them ended by closing their standard input.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#ifndef KIVO_FAKES_DIR
#error "KIVO_FAKES_DIR must name the fakes' folder"
#endif

namespace testfakes {

// Starts `python3 -m <module> <arguments>` in `process`.
inline void startPythonFake(QProcess& process, const QString& module, const QStringList& arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(KIVO_FAKES_DIR));
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/python3"), QStringList {QStringLiteral("-m"), module} + arguments);
}

// The fake's next line of output without its end, waited for at most
// timeoutMs; empty when none came in time or the fake ended first.
inline QByteArray readFakeLine(QProcess& process, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    process.waitForStarted(timeoutMs);
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || process.state() != QProcess::Running) {
            return {};
        }
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return process.readLine().trimmed();
}

// Closes the fake's standard input, which ends it, and kills it when it has
// not ended within waitMs.
inline void stopPythonFake(QProcess& process, int waitMs = 5000)
{
    process.closeWriteChannel();
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished(waitMs);
    }
}

}   // namespace testfakes
