#include "platform/keyboardhook.h"

#include <atomic>

namespace platform {

namespace {

// Nothing is installed on Linux; the state only follows the life cycle so
// callers behave the same on every platform.
std::atomic<bool> g_running{false};
std::atomic<bool> g_active{false};

}

void startKeyboardHook()
{
    g_running.store(true);
}

void stopKeyboardHook()
{
    if (!g_running.exchange(false)) {
        return;
    }
    g_active.store(false, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool keyboardHookRunning()
{
    return g_running.load();
}

void setKeyboardHookActive(bool active)
{
    g_active.store(active);
}

bool keyboardHookActive()
{
    return g_active.load();
}

}
