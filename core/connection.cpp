#include "core/connection.h"

// The listener copy starts as the complete default record, so that a message
// logged before any connection is dropped rather than sent through a null
// slot.
static SESSION_EVENT_CALLBACKS* initialListener()
{
    VIDEO_SINK_CALLBACKS* video = nullptr;
    AUDIO_SINK_CALLBACKS* audio = nullptr;
    SESSION_EVENT_CALLBACKS* listener = nullptr;
    fillDefaultCallbacks(&video, &audio, &listener);
    return listener;
}

STREAM_SETTINGS streamSettings;
VIDEO_SINK_CALLBACKS videoCallbacks;
AUDIO_SINK_CALLBACKS audioCallbacks;
SESSION_EVENT_CALLBACKS listenerCallbacks = *initialListener();

int hostVersionQuad[4];
struct sockaddr_storage remoteAddress;
socklen_t remoteAddressLength;
struct sockaddr_storage localAddress;
uint16_t rtspPort;
uint16_t videoPort;
uint16_t audioPort;
uint16_t controlPort;
char videoPingPayload[17];
char audioPingPayload[17];
uint32_t controlConnectData;
int negotiatedVideoFormat;
bool hostSupportsRfi;
int hostFeatureFlags;
int hostEncryptionSupported;
int hostEncryptionRequested;
int encryptionEnabled;
unsigned int negotiatedFeatures;
bool audioEncryptionEnabled;
OPUS_STREAM_LAYOUT normalOpusLayout;
OPUS_STREAM_LAYOUT highQualityOpusLayout;
bool highQualitySurroundSupported;
bool highQualitySurroundEnabled;
int audioPacketDurationMs;
int connectionStage;
std::atomic<bool> terminationStarted;
std::atomic<bool> connectionInterrupted;
