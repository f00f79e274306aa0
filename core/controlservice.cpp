// The control stream's wait on its reliable-UDP host, which gives up as soon
// as the connection attempt is aborted.

#include "core/connection.h"
#include "core/controlinternal.h"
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

int disconnectControlPeerGracefully(RudpHost* host, RudpPeer* peer, uint32_t timeoutMs)
{
    if (peer == nullptr || peer->state != RUDP_PEER_STATE_CONNECTED) {
        coreLog("ENet peer is already disconnected\n");
        if (peer != nullptr) {
            rudpPeerDisconnectNow(peer, 0);
        }
        return 0;
    }
    rudpPeerDisconnectLater(peer, 0);

    // The transport is serviced directly: a connection marked interrupted
    // must still send its disconnect and hear the acknowledgement.
    uint64_t start = qpcMillis();
    uint64_t elapsed = 0;
    while (elapsed < timeoutMs) {
        uint64_t left = timeoutMs - elapsed;
        uint32_t slice = left < CONTROL_SERVICE_SLICE_MS ? (uint32_t)left : CONTROL_SERVICE_SLICE_MS;
        RudpEvent event;
        int serviced = rudpHostService(host, &event, slice);
        if (serviced < 0) {
            int err = lastSocketError();
            coreLog("Failed to receive ENet peer disconnection acknowledgement: %d\n", err != 0 ? err : -1);
            return -1;
        }
        if (serviced > 0) {
            if (event.type == RUDP_EVENT_DISCONNECT) {
                coreLog("ENet peer acknowledged disconnection\n");
                return 0;
            }
            if (event.type == RUDP_EVENT_RECEIVE) {
                rudpPacketDestroy(event.packet);
            }
        }
        elapsed = qpcMillis() - start;
    }
    coreLog("Timed out waiting for ENet peer to acknowledge disconnection\n");
    return -1;
}
