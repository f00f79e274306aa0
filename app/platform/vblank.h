#pragma once

// The display kernel's vertical-blank interface: which monitor shows a
// window, that monitor's name and refresh rate, an adapter opened for it and a
// wait for its next vertical blank. Status codes are 0 for success.
//
// On Linux there is no such kernel interface; the stand-in answers from SDL's
// display list and times vertical blanks on the monotonic clock at the
// display's refresh rate. Like the OS-version gate it stands in for, it is
// off unless switched on (tests and benchmarks do).

#include <SDL.h>

#include <stdint.h>

#include <memory>
#include <string>

namespace platform {

struct MonitorDescription {
    std::string deviceName;
    int refreshHz = 0;
};

struct VblankAdapter {
    uint32_t handle = 0;
    uint32_t videoPresentSourceId = 0;
};

class DisplayKernel {
public:
    virtual ~DisplayKernel() = default;

    // Monitor nearest to the window; any non-zero value names one.
    virtual uintptr_t monitorForWindow(SDL_Window* window) = 0;
    // False (and errorCode set) when the monitor cannot be described.
    virtual bool describeMonitor(uintptr_t monitor, MonitorDescription* out, int* errorCode) = 0;
    virtual uint32_t openAdapter(const std::string& deviceName, VblankAdapter* out) = 0;
    virtual uint32_t closeAdapter(const VblankAdapter& adapter) = 0;
    // Blocks until the adapter's next vertical blank.
    virtual uint32_t waitForVerticalBlank(const VblankAdapter& adapter) = 0;
};

// Whether the display kernel's vertical-blank calls can be used on this
// system (the OS version check).
bool displayKernelAvailable();
// Switches the Linux stand-in on or off (off at start).
void setDisplayKernelEmulation(bool enabled);

// Loads the display kernel; null with errorCode set when it cannot be loaded.
std::unique_ptr<DisplayKernel> loadDisplayKernel(int* errorCode);

}
