#pragma once

namespace platform {

// A graphics driver is opened by its library when a renderer starts and
// closed again when the renderer or the display it was opened for goes away:
// the OpenGL driver by the window system's GL library, the Vulkan drivers and
// layers by the Vulkan loader (itself opened and closed with each Vulkan
// window). Every stream session, and every renderer probe inside one, would
// then load them anew: that costs start-up time, throws away the drivers'
// one-time set-up (detected CPU and GPU features, caches, compiled code) and
// repeats whatever a driver allocates once per load and never frees (the C
// library's list of exit handlers grows with each load). Keeping them loaded
// for the rest of the process avoids all three. Safe from any thread.

// Keeps the graphics drivers loaded by now (after a GL renderer or context, or
// a Vulkan instance, exists) for the rest of the process: OpenGL drivers, the
// Vulkan loader, Vulkan drivers and Vulkan layers. Returns how many this call
// newly kept.
int keepGraphicsDriversLoaded();

}
