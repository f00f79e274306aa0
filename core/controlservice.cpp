// The control stream's wait on its reliable-UDP host, which gives up as soon
// as the connection attempt is aborted.

#include "core/connection.h"
#include "core/platformthreads.h"
#include "core/rudp.h"
#include "core/socketerrors.h"
#include "core/streamstages.h"

// The longest single service call: how late an abort may be noticed.
#define CONTROL_SERVICE_SLICE_MS 100

int serviceControlHostInterruptible(RudpHost* host, RudpEvent* event, uint32_t timeoutMs)
{
    uint64_t start = qpcMillis();
    uint64_t elapsed = 0;
    do {
        if (connectionInterrupted) {
            coreLog("ENet wait interrupted\n");
            setLastSocketError(SOCKERR_INTR);
            return -1;
        }
        uint64_t left = timeoutMs - elapsed;
        uint32_t slice = left < CONTROL_SERVICE_SLICE_MS ? (uint32_t)left : CONTROL_SERVICE_SLICE_MS;
        int serviced = rudpHostService(host, event, slice);
        if (serviced != 0) {
            return serviced;
        }
        elapsed = qpcMillis() - start;
    } while (elapsed < timeoutMs);
    return 0;
}
