// A child process for the crash tests: sets up the crash dump handler and
// crash reporting the way the entry point does (portable mode, settings in the
// current directory), then crashes or reports.
//
//   crashchild fault   dies of a memory fault
//   crashchild abort   dies of abort()
//   crashchild threads two threads fault at the same moment
//   crashchild nodir   faults with the dump directory missing
//   crashchild overflow a thread it starts overflows its stack
//   crashchild int3    runs into a breakpoint instruction (exits 3 if it
//                      goes on after it)
//   crashchild forked  forks; the copy faults, then this process, within
//                      the same second
//   crashchild taken   takes the names its dump would get this second and
//                      the next (a file, and a link to "target"), then faults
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
#include <ctime>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

void fault()
{
    volatile int* address = reinterpret_cast<volatile int*>(uintptr_t {16});
    *address = 1;
}

volatile bool g_stopRecursion = false;

// Uses a kilobyte of stack per call until the stack runs out.
int recurse(int depth)
{
    volatile char frame[1024];
    frame[depth % sizeof(frame)] = char(depth);
    if (g_stopRecursion) {
        return frame[0];
    }
    return recurse(depth + 1) + frame[depth % sizeof(frame)];
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(content);
    }
}

// The names a dump of this process would take in `seconds`: the plain one
// as a file, the first counted one as a link to "target".
void takeDumpNames(const QString& dumps, unsigned long long seconds)
{
    const QString plain = QString::fromStdString(platform::crashDumpFileName(seconds, getpid()));
    writeFile(dumps + QLatin1Char('/') + plain, "earlier\n");
    QString counted = plain;
    counted.replace(QStringLiteral(".dmp"), QStringLiteral("-1.dmp"));
    QFile::link(dumps + QStringLiteral("/target"), dumps + QLatin1Char('/') + counted);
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
    if (strcmp(argv[1], "overflow") == 0) {
        std::thread overflowing([] { recurse(0); });
        overflowing.join();
        return 3;
    }
    if (strcmp(argv[1], "int3") == 0) {
#if defined(__x86_64__) || defined(__i386__)
        __asm__ volatile("int3");
#else
        __builtin_trap();
#endif
        return 3;
    }
    if (strcmp(argv[1], "forked") == 0) {
        fflush(nullptr);
        const pid_t copy = fork();
        if (copy == 0) {
            fault();
            _exit(3);
        }
        if (copy > 0) {
            waitpid(copy, nullptr, 0);
        }
        fault();
        return 3;
    }
    if (strcmp(argv[1], "taken") == 0) {
        writeFile(dumps + QStringLiteral("/target"), "target\n");
        const unsigned long long now = static_cast<unsigned long long>(time(nullptr));
        takeDumpNames(dumps, now);
        takeDumpNames(dumps, now + 1);
        fault();
        return 3;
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
