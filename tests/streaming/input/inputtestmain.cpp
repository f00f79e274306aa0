// Test entry of the stream input tests: a Qt application, a settings store
// and a portable data layout of their own in a temporary directory, SDL's
// event and timer subsystems, and a gamepad database download that goes
// nowhere.

#include "shell/datapaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <SDL.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QTemporaryDir workDir;
    if (!workDir.isValid()) {
        return 2;
    }
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, workDir.filePath(QStringLiteral("user")));
        QSettings::setPath(format, QSettings::SystemScope, workDir.filePath(QStringLiteral("system")));
    }
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("stream-input"));
    QDir::setCurrent(workDir.path());
    DataPaths::initialize(true);
    QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));

    // No real joysticks of the machine take part; virtual ones only.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    SDL_SetHint("SDL_JOYSTICK_DISABLE_UDEV", "1");
    if (SDL_Init(SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
        return 2;
    }
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    SDL_Quit();
    return result;
}
