#pragma once

// File-level state of the one stream connection the core runs at a time, and
// the core's copies of the caller's records. The connection code fills them;
// every other part of the core reads them under these names.

#include "core/corerecords.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>

// Copies of the caller's records, taken when a connection starts. Before the
// first connection the listener copy is a complete set of no-ops, so core
// messages written outside a connection go nowhere.
extern STREAM_SETTINGS streamSettings;
extern VIDEO_SINK_CALLBACKS videoCallbacks;
extern AUDIO_SINK_CALLBACKS audioCallbacks;
extern SESSION_EVENT_CALLBACKS listenerCallbacks;

extern int hostVersionQuad[4];          // major, minor, patch, build (negative build: Sunshine-protocol host)
extern struct sockaddr_storage remoteAddress;
extern socklen_t remoteAddressLength;
extern struct sockaddr_storage localAddress;
extern uint16_t rtspPort;
extern uint16_t videoPort;
extern uint16_t audioPort;
extern uint16_t controlPort;
extern char videoPingPayload[17];
extern char audioPingPayload[17];
extern uint32_t controlConnectData;
extern int negotiatedVideoFormat;
extern bool hostSupportsRfi;
extern int hostFeatureFlags;
extern int hostEncryptionSupported;
extern int hostEncryptionRequested;
extern int encryptionEnabled;
extern unsigned int negotiatedFeatures;
extern bool audioEncryptionEnabled;
extern OPUS_STREAM_LAYOUT normalOpusLayout;
extern OPUS_STREAM_LAYOUT highQualityOpusLayout;
extern bool highQualitySurroundSupported;
extern bool highQualitySurroundEnabled;
extern int audioPacketDurationMs;
extern int connectionStage;
extern std::atomic<bool> terminationStarted;
extern std::atomic<bool> connectionInterrupted;

// The core's only log output: a printf-style line through the listener's
// logLine slot. The thread's errno (and with it the last socket error) is
// kept across the call, so a failing helper may log before its caller reads
// the error.
#define coreLog(...)                                                                               \
    do {                                                                                           \
        int coreLogSavedErrno_ = errno;                                                            \
        listenerCallbacks.logLine(__VA_ARGS__);                                                    \
        errno = coreLogSavedErrno_;                                                                \
    } while (0)
