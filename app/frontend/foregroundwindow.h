#pragma once

// The foreground-window test of the launcher's periodic window poll. On
// Windows it compares the system's foreground window with the launcher
// window's native handle; on Linux, where no such system-wide query exists
// for every desktop, it asks the launcher window for its own active state,
// which the windowing system reports to it. UI thread only.

namespace kivo_ui {
class Component;
}

namespace kivo_frontend {

// Whether `window` is the desktop's foreground (active) window.
bool isForegroundWindow(const kivo_ui::Component& window);

}
