#pragma once

namespace platform {

// Without any display server to talk to (no DISPLAY, no WAYLAND_DISPLAY) and
// no platform chosen by the user, selects the toolkit's offscreen platform so
// the command-line actions still run. Call before the GUI application exists.
void chooseGuiPlatformWhenHeadless();

}
