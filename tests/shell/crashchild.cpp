// A child process for the crash tests: sets up the crash dump handler and
// crash reporting the way the entry point does (portable mode, settings in the
// current directory), then crashes or reports.
//
//   crashchild fault   dies of a memory fault
//   crashchild abort   dies of abort()
//   crashchild threads two threads fault at the same moment
//   crashchild nodir   faults with the dump directory missing
//   crashchild report  sends the diagnostic event (with whatever earlier runs
//                      left behind) and exits 0 when it was delivered, else 2

#include "platform/crashdump.h"
#include "shell/crashreporting.h"
#include "shell/datapaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void fault()
{
    volatile int* address = reinterpret_cast<volatile int*>(uintptr_t {16});
    *address = 1;
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("kivo-test"));
    QCoreApplication::setApplicationName(QStringLiteral("crashchild"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QDir::currentPath());
    DataPaths::initialize(true);

    if (argc < 2) {
        return 64;
    }
    const bool noDirectory = strcmp(argv[1], "nodir") == 0;
    const QString dumps = noDirectory ? DataPaths::logDirectory() + QStringLiteral("/missing") : DataPaths::logDirectory();
    platform::installCrashDumpHandler(QFile::encodeName(dumps).toStdString());
    const bool reporting = initializeSentry(true) == 0;

    if (strcmp(argv[1], "fault") == 0 || noDirectory) {
        fault();
        return 3;
    }
    if (strcmp(argv[1], "threads") == 0) {
        std::atomic<int> ready {0};
        auto crasher = [&ready] {
            ready++;
            while (ready.load() < 2) {
            }
            fault();
        };
        std::thread first(crasher);
        std::thread second(crasher);
        first.join();
        second.join();
        return 3;
    }
    if (strcmp(argv[1], "abort") == 0) {
        abort();
    }
    if (strcmp(argv[1], "report") == 0) {
        const bool sent = reporting && sendSentryDiagnosticEvent();
        if (reporting) {
            closeSentry();
        }
        return sent ? 0 : 2;
    }
    return 64;
}
