#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;

namespace platform {

// What a program run to its end left: its exit code (-1 when it could not
// start, was killed or ran past its time) and everything it wrote.
struct ProgramRun {
    bool finished = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs `program` with `arguments` (and this process's environment, standard
// input empty) and collects its output until it ends; one still running
// after `timeoutMs` (also one that closed its output and runs on) is killed
// and reaped before this returns. Blocks the calling thread, which need not
// be a Qt thread.
ProgramRun runProgram(const QString& program, const QStringList& arguments, int timeoutMs);

// Makes `child`, when it is started later, end as soon as this process ends,
// however it ends (a kill included): a child that no longer reads what this
// process sends (hung, busy for good, or a window waiting for its user)
// would otherwise outlive it. A child that was ordered to stop, and does, is
// not affected. Replaces the child's start-up modifier. Call before starting
// it, on the thread that starts it, which must live as long as the child may
// run (the binding is to that thread).
void endWithThisProcess(QProcess& child);

}
