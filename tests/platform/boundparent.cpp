// A launcher-like parent for the child-binding test: it starts two children
// that never read their standard input ("sleep"), the first bound to this
// process with endWithThisProcess and the second not, prints their process
// ids on one line and then waits until the test kills it.

#include "platform/childprocess.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QProcess bound;
    QProcess unbound;
    platform::endWithThisProcess(bound);
    for (QProcess* child : {&bound, &unbound}) {
        child->start(QStringLiteral("sleep"), {QStringLiteral("120")});
        if (!child->waitForStarted(10000)) {
            return 1;
        }
    }
    printf("%lld %lld\n", static_cast<long long>(bound.processId()), static_cast<long long>(unbound.processId()));
    fflush(stdout);
    pause();
    return 0;
}
