/*
 * Treats a window as foreground only when it is valid, visible and active.
 */
#include "frontend/foregroundwindow.h"

#include "ui/bridge/kivoui.h"

namespace kivo_frontend {

bool isForegroundWindow(const kivo_ui::Component& window)
{
    return window.valid() && window.isVisible() && window.isActive();
}

}
