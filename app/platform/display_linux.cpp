/*
 * Sets QT_QPA_PLATFORM to offscreen only when it, DISPLAY and WAYLAND_DISPLAY are all unset or
 * empty.
 */
#include "platform/display.h"

#include <QByteArray>
#include <QtGlobal>

namespace platform {

void chooseGuiPlatformWhenHeadless()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

}
