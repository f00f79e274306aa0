#pragma once

namespace platform {

// The OpenGL driver is opened by the window system's GL library when a
// renderer starts and closed again when the display it was opened for goes
// away, so every stream session would load it anew: that costs start-up
// time, throws away the driver's one-time set-up (detected CPU and GPU
// features, caches) and repeats whatever the driver allocates once per load
// and never frees. Keeping it loaded for the rest of the process avoids all
// three. Safe from any thread.

// Keeps the OpenGL drivers the window system's GL library has loaded by now
// (after a GL renderer or context exists) for the rest of the process.
// Returns how many drivers this call newly kept.
int keepOpenGlDriversLoaded();

}
