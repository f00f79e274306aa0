// Test entry for the backend tests: a Qt application for the network event
// loops, and a settings store of its own in a temporary directory, so no test
// reads or writes the user's settings.

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid()) {
        return 2;
    }
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, settingsDir.filePath(QStringLiteral("user")));
        QSettings::setPath(format, QSettings::SystemScope, settingsDir.filePath(QStringLiteral("system")));
    }
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("backend"));
    qputenv("KIVO_TEST_SETTINGS_DIR", settingsDir.path().toUtf8());
    // The network diagnostics of the host manager stay on loopback.
    qputenv("KIVO_STUN_SERVER", "127.0.0.1");
    qputenv("KIVO_CONNECTION_TEST_SERVER", "127.0.0.1");

    QCoreApplication app(argc, argv);
    // The host manager's compatibility download goes nowhere unless a test
    // points it at its own server.
    QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
