// The gamepad database download is the process's own and may still be in
// flight when the program ends: its network manager's thread has to end with
// the application object. Left running, Qt's network code goes on without an
// application and has crashed a program at exit.

#include "shell/datapaths.h"
#include "shell/gamepadmappingstore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// The names of the process's threads, as the kernel keeps them (15 bytes).
QStringList threadNames()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly)) {
            names << QString::fromLatin1(comm.readAll()).trimmed();
        }
    }
    return names;
}

constexpr char kNetworkThread[] = "QNetworkAccessM";

TEST(MappingDownload, AnUnansweredDownloadEndsWithTheApplication)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString previousDir = QDir::currentPath();
    QDir::setCurrent(dir.path());
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, dir.filePath(QStringLiteral("user")));
        QSettings::setPath(format, QSettings::SystemScope, dir.filePath(QStringLiteral("system")));
    }
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("mapping-download"));
    {
        int argc = 1;
        char name[] = "shell_tests";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        DataPaths::initialize(true);
        // Accepts the download's connection and never answers it.
        QTcpServer silent;
        ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
        QSettings().setValue(QStringLiteral("endpoints/dataServerBase"),
                             QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
        { GamepadMappingStore store; }
        const QDeadlineTimer deadline(10000);
        while (!silent.hasPendingConnections() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            silent.waitForNewConnection(50);
        }
        ASSERT_TRUE(silent.hasPendingConnections()) << "the download never connected";
        ASSERT_TRUE(threadNames().contains(QLatin1String(kNetworkThread))) << threadNames().join(' ').toStdString();
    }
    // Qt's threads are detached: the kernel's entry goes a moment after the
    // wait for the thread returned, so this polls (bounded) for it to go.
    const QDeadlineTimer gone(5000);
    while (threadNames().contains(QLatin1String(kNetworkThread)) && !gone.hasExpired()) {
        QThread::msleep(5);
    }
    EXPECT_FALSE(threadNames().contains(QLatin1String(kNetworkThread))) << threadNames().join(' ').toStdString();
    QDir::setCurrent(previousDir);
}

}
