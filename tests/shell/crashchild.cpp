// A child process for the crash tests: sets up the crash dump handler and
// crash reporting the way the entry point does (portable mode, settings in the
// current directory), then crashes or reports.
//
//   crashchild fault   dies of a memory fault
//   crashchild abort   dies of abort()
//   crashchild report  sends the diagnostic event (with whatever earlier runs
//                      left behind) and exits 0 when it was delivered, else 2

#include "platform/crashdump.h"
#include "shell/crashreporting.h"
#include "shell/datapaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    platform::installCrashDumpHandler(DataPaths::logDirectory());
    const bool reporting = initializeSentry(true) == 0;

    if (strcmp(argv[1], "fault") == 0) {
        volatile int* address = reinterpret_cast<volatile int*>(uintptr_t{16});
        *address = 1;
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
