#include "platform/vblank.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>

namespace platform {

namespace {

// Atomic, so any thread may switch or query it.
std::atomic<bool> emulationEnabled{false};

uint64_t monotonicNanos()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example 5 s and 250 ns give 5000000250.
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

// Monitors are SDL display indices + 1; an adapter remembers its display's
// refresh rate and times its blanks on a grid of whole periods.
class EmulatedDisplayKernel : public DisplayKernel {
public:
    uintptr_t monitorForWindow(SDL_Window* window) override
    {
        int index = SDL_GetWindowDisplayIndex(window);
        // A failed lookup (-1) is treated as display 0, so the result is never 0. Display index 1
        // becomes monitor 2.
        return (uintptr_t)(index < 0 ? 0 : index) + 1;
    }

    bool describeMonitor(uintptr_t monitor, MonitorDescription* out, int* errorCode) override
    {
        SDL_DisplayMode mode;
        // The monitor number minus one is the SDL display index again.
        if (monitor == 0 || SDL_GetCurrentDisplayMode((int)monitor - 1, &mode) != 0) {
            *errorCode = EINVAL;
            return false;
        }
        // The name is the prefix followed by the monitor number, which openAdapter reads back.
        out->deviceName = "\\\\.\\DISPLAY" + std::to_string(monitor);
        // SDL reports 0 for an unknown rate; 60 Hz is assumed then.
        out->refreshHz = mode.refresh_rate > 0 ? mode.refresh_rate : 60;
        return true;
    }

    uint32_t openAdapter(const std::string& deviceName, VblankAdapter* out) override
    {
        const std::string prefix = "\\\\.\\DISPLAY";
        if (deviceName.compare(0, prefix.size(), prefix) != 0) {
            return 0xC000000D; // invalid parameter
        }
        // atoi reads the digits after the prefix. A name without digits gives 0 and is rejected
        // below.
        const int monitor = atoi(deviceName.c_str() + prefix.size());
        SDL_DisplayMode mode;
        if (monitor <= 0 || SDL_GetCurrentDisplayMode(monitor - 1, &mode) != 0) {
            return 0xC000000D;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first handle is 1.
        const uint32_t handle = ++m_nextHandle;
        // For example 144 Hz gives 6944444 ns and 60 Hz gives 16666666 ns.
        m_periods[handle] = 1000000000ull / (uint64_t)(mode.refresh_rate > 0 ? mode.refresh_rate : 60);
        out->handle = handle;
        out->videoPresentSourceId = (uint32_t)monitor - 1;
        return 0;
    }

    uint32_t closeAdapter(const VblankAdapter& adapter) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only a handle still open erases one entry, so closing a handle twice fails the second
        // time.
        return m_periods.erase(adapter.handle) == 1 ? 0 : 0xC0000008; // invalid handle
    }

    uint32_t waitForVerticalBlank(const VblankAdapter& adapter) override
    {
        uint64_t period;
        {
            // The lock is held only while the period is read, so a sleeping wait does not block
            // other adapters.
            std::lock_guard<std::mutex> lock(m_mutex);
            auto found = m_periods.find(adapter.handle);
            if (found == m_periods.end()) {
                return 0xC0000008;
            }
            period = found->second;
        }
        // Adding 1 always targets a later grid point. With period 16666666 and now 100000000:
        // 100000000 / 16666666 = 6, so the wait ends at 7 × 16666666 = 116666662.
        const uint64_t next = (monotonicNanos() / period + 1) * period;
        timespec until{(time_t)(next / 1000000000ull), (long)(next % 1000000000ull)};
        // clock_nanosleep returns its error number rather than setting errno. With TIMER_ABSTIME,
        // retrying after a signal aims at the same instant and does not drift.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        return 0;
    }

private:
    std::mutex m_mutex;
    uint32_t m_nextHandle = 0;
    std::map<uint32_t, uint64_t> m_periods;
};

}

bool displayKernelAvailable()
{
    // Availability here is just the emulation switch.
    return emulationEnabled.load();
}

void setDisplayKernelEmulation(bool enabled)
{
    emulationEnabled.store(enabled);
}

std::unique_ptr<DisplayKernel> loadDisplayKernel(int* errorCode)
{
    if (!emulationEnabled.load()) {
        *errorCode = ENOENT;
        return nullptr;
    }
    return std::make_unique<EmulatedDisplayKernel>();
}

}
