// The control and video streams are not part of this build yet.
// Until each one is, its preparation and release do nothing (they have no
// failure of their own), and its start fails with STAGE_NOT_AVAILABLE so that
// a connection stops there and undoes what it reached. Each block below is
// replaced by the stream's own implementation.

#include "core/connection.h"
#include "core/controlinputstandin.h"
#include "core/lifecycle.h"
#include "core/streamstages.h"

static int streamNotAvailable(const char* stream)
{
    coreLog("The %s stream is not available in this build\n", stream);
    return STAGE_NOT_AVAILABLE;
}

// Control stream.
int prepareControlStream(void)
{
    return 0;
}
int launchControlStream(void)
{
    return streamNotAvailable("control");
}
int haltControlStream(void)
{
    return 0;
}
void releaseControlStream(void) {}

// Complete already; it moves with the control stream's code.
bool decoderSupportsRfi(void)
{
    int capabilities = videoCallbacks.capabilities;
    if (negotiatedVideoFormat & VFMT_MASK_H264) {
        return (capabilities & CAPABILITY_RFI_H264) != 0;
    }
    if (negotiatedVideoFormat & VFMT_MASK_HEVC) {
        return (capabilities & CAPABILITY_RFI_HEVC) != 0;
    }
    if (negotiatedVideoFormat & VFMT_MASK_AV1) {
        return (capabilities & CAPABILITY_RFI_AV1) != 0;
    }
    return false;
}

// Video stream.
void prepareVideoStream(void) {}
int launchVideoStream(void*, int)
{
    return streamNotAvailable("video");
}
void haltVideoStream(void) {}
void releaseVideoStream(void) {}

// Input carrier of the control stream: recording stand-ins until the control
// stream is built. Each call goes to the recorder a test installs (see
// controlInputRecorder); without one, sends fail and nothing is in transit.
ControlInputRecorder controlInputRecorder;
ControlFlushRecorder controlFlushRecorder;
std::atomic<bool> controlInputInTransit;

int sendInputPacketOnControlStream(const void* packet, int length, uint8_t channel, uint32_t flags, bool moreData)
{
    ControlInputRecorder recorder = controlInputRecorder;
    return recorder != nullptr ? recorder(packet, length, channel, flags, moreData) : -1;
}

void flushControlChannel(void)
{
    ControlFlushRecorder recorder = controlFlushRecorder;
    if (recorder != nullptr) {
        recorder();
    }
}

bool controlPeerHasReliableInTransit(void)
{
    return controlInputInTransit;
}
