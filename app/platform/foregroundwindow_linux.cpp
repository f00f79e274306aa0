/*
 * A window counts as foreground only when it is valid, visible and active.
 */
#include "platform/foregroundwindow.h"

#include "ui/bridge/kivoui.h"

namespace platform {

bool isForegroundWindow(const kivo_ui::Component& window)
{
    return window.valid() && window.isVisible() && window.isActive();
}

}
