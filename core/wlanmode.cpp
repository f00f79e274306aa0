#include "core/connection.h"
#include "core/platformstandins.h"
#include "core/sockets.h"

#include <stdlib.h>

// The open WLAN client handle; the media-streaming mode lasts while it is
// open. Only the platform start-up and shut-down of one connection touch it.
static bool wlanHandleOpen;
static uintptr_t wlanHandle;

void beginWlanStreamingMode(void)
{
    timerBeginPeriod(1);

    uintptr_t handle;
    if (wlanOpenHandle(WLAN_CLIENT_VERSION_2, &handle) != 0) {
        return;
    }

    WLAN_INTERFACE_LIST* list = nullptr;
    if (wlanEnumInterfaces(handle, &list) != 0) {
        wlanCloseHandle(handle);
        return;
    }
    for (int i = 0; i < list->count; i++) {
        if (!list->interfaces[i].connected) {
            continue;
        }
        uint32_t on = 1;
        if (wlanSetInterface(handle, &list->interfaces[i], WLAN_OPCODE_MEDIA_STREAMING_MODE, sizeof(on),
                             &on) == 0) {
            coreLog("WLAN interface %d is now in low latency mode\n", i);
        }
    }
    wlanFreeMemory(list);

    wlanHandle = handle;
    wlanHandleOpen = true;
}

void endWlanStreamingMode(void)
{
    if (wlanHandleOpen) {
        wlanCloseHandle(wlanHandle);
        wlanHandleOpen = false;
    }
    timerEndPeriod(1);
}
