// A launcher-like process for the termination test: it signs in to the fake
// rental service given as its argument, prints "JOINED" once the push
// channel is connected, and then stalls its main thread for good, so only
// the termination watchdog can end it.

#include "service/networkmanager.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QTemporaryDir settingsDir;
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, settingsDir.filePath(QStringLiteral("user")));
    }
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("terminatechild"));
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    QSettings().setValue(QLatin1String(NetworkManager::kBaseUrlKey), QString::fromUtf8(argv[1]));
    qputenv(NetworkManager::kAllowPlainLoopbackEnv, "1");

    NetworkManager manager;
    QObject::connect(&manager, &NetworkManager::kivoClientConnectionChanged, [](bool connected) {
        if (!connected) {
            return;
        }
        std::printf("JOINED\n");
        std::fflush(stdout);
        for (;;) {
            pause();
        }
    });
    manager.login(QStringLiteral("tester"), QStringLiteral("tester-password"));
    return app.exec() == 0 ? 3 : 4;
}
