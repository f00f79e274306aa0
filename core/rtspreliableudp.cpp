// RTSP over the reliable-UDP transport, which hosts of generation 5 to 7 up
// to patch 403 speak. The transport is not part of this build yet: the
// connection fails with STAGE_NOT_AVAILABLE, so the handshake (stage 4) of
// such a host fails cleanly and the stages before it are undone.

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/rtsp.h"

int connectRtspReliableUdp(void)
{
    coreLog("RTSP over reliable UDP is not available in this build\n");
    return STAGE_NOT_AVAILABLE;
}

bool transactRtspReliableUdp(RTSP_MESSAGE*, RTSP_MESSAGE*, bool, int* error)
{
    *error = -1;
    return false;
}

void disconnectRtspReliableUdp(void) {}
