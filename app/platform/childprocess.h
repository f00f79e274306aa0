#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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
// after `timeoutMs` is killed. Blocks the calling thread, which need not be
// a Qt thread.
ProgramRun runProgram(const QString& program, const QStringList& arguments, int timeoutMs);

}
