/*
 * Connects one stream by running a table of stage rows in order, and undoes the reached stages in
 * reverse through the same table when a stage fails or on disconnect. connectStream checks the
 * caller's records, copies the callbacks, resets the shared settings and flags, and then stores
 * the server and sink contexts in file statics so that the table's parameterless run functions can
 * reach them. connectionStage holds the last completed stage, and disconnectStream walks it back
 * down to none. The listener's streamEnded slot is replaced so that only the first end report of a
 * connection reaches the caller, on its own thread.
 */
#include "core/lifecycle.h"

#include "core/connection.h"
#include "core/netaddress.h"
#include "core/platform.h"
#include "core/rtsp.h"
#include "core/sockets.h"
#include "core/streamstages.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

// While rtspPort equals this value, resolveHostName probes two other ports before this one.
#define DEFAULT_RTSP_PORT 48010

// What the stage steps need of the running connectStream call.
static const SERVER_INFORMATION* connectingServer;
// Read only by runVideoLaunch and runAudioLaunch. They are set just before the stage loop and are
// not cleared afterwards.
static void* videoStageContext;
static int videoStageFlags;
static void* audioStageContext;
static int audioStageFlags;

// The caller's streamEnded, which the listener copy hands on to.
static StreamEndedFn callerStreamEnded;
// Written just before the AsyncTerm thread is spawned, which then reads it. The compare-exchange
// on terminationStarted lets only one writer through per connection.
static int pendingTerminationError;
// Closed right after creation and never joined, so the termination thread runs detached.
static CORE_THREAD terminationThread;

// The address found is written to remoteAddress and remoteAddressLength. A nonzero result is
// treated as failure by every caller.
static int resolveAt(int testPort)
{
    return resolveReachableAddress(connectingServer->address, AF_UNSPEC, testPort, &remoteAddress,
                                   &remoteAddressLength);
}

// With the default port, it tries 47984, then 47989, then 48010, and stops at the first 0. Any
// other port gets one retry after a one-second sleep.
static int resolveHostName(void)
{
    if (rtspPort == DEFAULT_RTSP_PORT) {
        int err = resolveAt(47984);
        if (err != 0) {
            err = resolveAt(47989);
        }
        if (err != 0) {
            err = resolveAt(DEFAULT_RTSP_PORT);
        }
        return err;
    }

    int err = resolveAt(rtspPort);
    if (err != 0) {
        sleepMs(1000);
        err = resolveAt(rtspPort);
    }
    return err;
}

static int runPlatformStartup(void)
{
    return platformStartup();
}

// prepareAudioStream returns nothing, so this stage cannot fail. The wrapper only fits it to the
// table's int(void) run slot.
static int runAudioPreparation(void)
{
    prepareAudioStream();
    return 0;
}

static int runRtspHandshake(void)
{
    return negotiateRtspSession(connectingServer);
}

static int runVideoPreparation(void)
{
    prepareVideoStream();
    return 0;
}

static int runInputPreparation(void)
{
    prepareInputStream();
    return 0;
}

static int runVideoLaunch(void)
{
    return launchVideoStream(videoStageContext, videoStageFlags);
}

static int runAudioLaunch(void)
{
    return launchAudioStream(audioStageContext, audioStageFlags);
}

// Fills the undo slot of the control-launch row.
static void undoControlLaunch(void)
{
    haltControlStream();
}

// A row's index is its stage number, and disconnectStream undoes rows from the highest reached
// index downward, so launches are stopped before anything is released. The name-lookup and RTSP
// rows have no undoText and are skipped when undoing.
CONNECTION_STAGE connectionStages[CONNECT_STAGE_MAX] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"Initializing platform...", "failed: %d\n", runPlatformStartup, "Cleaning up platform...", platformShutdown},
    {"Resolving host name...", "failed: %d\n", resolveHostName, nullptr, nullptr},
    {"Initializing audio stream...", "failed: %d\n", runAudioPreparation, "Cleaning up audio stream...",
     releaseAudioStream},
    {"Starting RTSP handshake...", "failed: %d\n", runRtspHandshake, nullptr, nullptr},
    {"Initializing control stream...", "failed: %d\n", prepareControlStream, "Cleaning up control stream...",
     releaseControlStream},
    {"Initializing video stream...", "failed: %d\n", runVideoPreparation, "Cleaning up video stream...",
     releaseVideoStream},
    {"Initializing input stream...", "failed: %d\n", runInputPreparation, "Cleaning up input stream...",
     releaseInputStream},
    {"Starting control stream...", "failed: %d\n", launchControlStream, "Stopping control stream...",
     undoControlLaunch},
    {"Starting video stream...", "Video stream start failed: %d\n", runVideoLaunch, "Stopping video stream...",
     haltVideoStream},
    {"Starting audio stream...", "Audio stream start failed: %d\n", runAudioLaunch, "Stopping audio stream...",
     haltAudioStream},
    {"Starting input stream...", "Input stream start failed: %d\n", launchInputStream, "Stopping input stream...",
     haltInputStream},
};

// Runs after name lookup, when acceptSettings has already rounded packetSize to a multiple of 16.
// Both caps (1024 and 1184) are multiples of 16, so that rule still holds. For example, a remote
// IPv4 host with packetSize 1392 gets 1024, while 800 stays 800; the log line is written either
// way.
void decideRemoteMode(void)
{
    if (streamSettings.remoteMode != REMOTE_MODE_AUTO) {
        return;
    }
    bool nat64 = detectNat64(&remoteAddress);
    if (!nat64 && addressIsPrivateRange(&remoteAddress)) {
        streamSettings.remoteMode = REMOTE_MODE_LOCAL;
        return;
    }
    streamSettings.remoteMode = REMOTE_MODE_REMOTE;
    if (remoteAddress.ss_family == AF_INET || nat64) {
        if (streamSettings.packetSize > 1024) {
            streamSettings.packetSize = 1024;
        }
        coreLog("Packet size capped at 1024 bytes for remote IPv4 streaming\n");
    } else {
        if (streamSettings.packetSize > 1184) {
            streamSettings.packetSize = 1184;
        }
        coreLog("Packet size capped at 1184 bytes for remote IPv6 streaming\n");
    }
}

// The RTSP port: the number after the session URL's last ':' when it is a
// port number, else the default.
static uint16_t rtspPortOf(const char* rtspTarget)
{
    // A result of 0 means no port was found and selects the default.
    const uint16_t port = rtspSessionUrlPort(rtspTarget);
    if (port != 0) {
        coreLog("RTSP port: %u\n", (unsigned int)port);
        return port;
    }
    coreLog("RTSP port: %u (RTSP URL parsing failed)\n", (unsigned int)DEFAULT_RTSP_PORT);
    return DEFAULT_RTSP_PORT;
}

// The settings checks; false after logging the reason.
static bool acceptSettings(void)
{
    int layout = streamSettings.audioLayout;
    // The low byte must be the layout marker, and at most 8 channels are allowed.
    if ((layout & 0xFF) != AUDIO_LAYOUT_MARKER || AUDIO_LAYOUT_CHANNEL_COUNT(layout) > 8) {
        coreLog("Invalid audio configuration specified\n");
        return false;
    }
    // Rounded down to a multiple of 16. A size that comes out at zero or
    // below would size every video buffer wrongly, so it is refused.
    streamSettings.packetSize -= streamSettings.packetSize % 16;
    // For example, 1000 becomes 992, and 10 becomes 0, which is refused. A negative size such as
    // -5 has remainder -5 in C++, so it also becomes 0 and is refused.
    if (streamSettings.packetSize <= 0) {
        coreLog("Invalid packet size specified\n");
        return false;
    }
    return true;
}

// Checks that need the caller's records as they were passed; false after
// logging the reason (through the listener of the previous connection).
static bool acceptRecords(const SERVER_INFORMATION* serverInfo, const VIDEO_SINK_CALLBACKS* videoSink)
{
    // A pull renderer rules out both a submitDecodeUnit callback and direct submit.
    if (videoSink != nullptr && (videoSink->capabilities & CAPABILITY_PULL_RENDERER)) {
        if (videoSink->submitDecodeUnit != nullptr) {
            coreLog("CAPABILITY_PULL_RENDERER cannot be set with a submitDecodeUnit callback\n");
            return false;
        }
        if (videoSink->capabilities & CAPABILITY_DIRECT_SUBMIT) {
            coreLog("CAPABILITY_PULL_RENDERER and CAPABILITY_DIRECT_SUBMIT cannot be set together\n");
            return false;
        }
    }
    // serverInfo is dereferenced without a check, so it must not be null.
    if (serverInfo->serverCodecModeSupport == 0) {
        coreLog("serverCodecModeSupport field in SERVER_INFORMATION must be set!\n");
        return false;
    }
    return true;
}

// Copies the caller's callback records into the core's own records and
// completes the copies; the caller's records are never written.
static void copyCallbacks(const SESSION_EVENT_CALLBACKS* listener, const VIDEO_SINK_CALLBACKS* videoSink,
                          const AUDIO_SINK_CALLBACKS* audioSink)
{
    // Each pointer stays null when its record was absent. After fillDefaultCallbacks, all three
    // are dereferenced, so that call must leave every one of them non-null.
    VIDEO_SINK_CALLBACKS* video = nullptr;
    AUDIO_SINK_CALLBACKS* audio = nullptr;
    SESSION_EVENT_CALLBACKS* events = nullptr;
    if (videoSink != nullptr) {
        videoCallbacks = *videoSink;
        video = &videoCallbacks;
    }
    if (audioSink != nullptr) {
        audioCallbacks = *audioSink;
        audio = &audioCallbacks;
    }
    if (listener != nullptr) {
        listenerCallbacks = *listener;
        events = &listenerCallbacks;
    }
    fillDefaultCallbacks(&video, &audio, &events);
    videoCallbacks = *video;
    audioCallbacks = *audio;
    listenerCallbacks = *events;

    // The caller's slot must be saved before it is overwritten, because asyncTermThread forwards
    // to the saved copy.
    callerStreamEnded = listenerCallbacks.streamEnded;
    listenerCallbacks.streamEnded = scheduleConnectionTermination;
}

int connectStream(const SERVER_INFORMATION* serverInfo, const STREAM_SETTINGS* settings,
                  const SESSION_EVENT_CALLBACKS* listener, const VIDEO_SINK_CALLBACKS* videoSink,
                  const AUDIO_SINK_CALLBACKS* audioSink, void* videoContext, int videoFlags, void* audioContext,
                  int audioFlags)
{
    if (!acceptRecords(serverInfo, videoSink)) {
        // Even a refused attempt tears down whatever connectionStage still holds and raises the
        // termination flags.
        disconnectStream();
        return -1;
    }

    // Fills hostVersionQuad, which hostVersionAtLeast and hostIsSunshineProtocol read.
    parseAppVersion(serverInfo->hostAppVersion, hostVersionQuad);
    copyCallbacks(listener, videoSink, audioSink);

    memset(&localAddress, 0, sizeof(localAddress));
    negotiatedVideoFormat = 0;
    negotiatedFeatures = 0;
    streamSettings = *settings;
    // The caller's width and height are always replaced with 1920x1080.
    streamSettings.width = 1920;
    streamSettings.height = 1080;
    videoPort = 0;
    audioPort = 0;
    controlPort = 0;

    // Must be set before the name-lookup stage, which chooses its probe ports from it.
    rtspPort = rtspPortOf(serverInfo->rtspTarget);
    terminationStarted = false;
    connectionInterrupted = false;
    // After the flag: an abort from now on leaves the event signalled.
    resetStopEvent(connectionStopEvent());

    // Runs on the copy in streamSettings, so the caller's settings are never changed.
    if (!acceptSettings()) {
        disconnectStream();
        return -1;
    }

    connectingServer = serverInfo;
    videoStageContext = videoContext;
    videoStageFlags = videoFlags;
    audioStageContext = audioContext;
    audioStageFlags = audioFlags;

    // connectionStage advances only after a stage succeeds, so a failing stage's own undo is not
    // run; its run is expected to leave nothing behind.
    for (int stage = CONNECT_STAGE_PLATFORM; stage <= CONNECT_STAGE_INPUT_OPEN; stage++) {
        const CONNECTION_STAGE* step = &connectionStages[stage];
        coreLog("%s", step->startText);
        listenerCallbacks.stageBegin(stage);
        // Nothing of a stage reaches the host once the attempt was aborted,
        // also by the listener just now.
        int err = connectionInterrupted ? CONNECT_ATTEMPT_ABORTED : step->run();
        if (err != 0) {
            coreLog(step->failureFormat, err);
            listenerCallbacks.stageError(stage, err);
            disconnectStream();
            connectingServer = nullptr;
            return err;
        }
        connectionStage = stage;
        listenerCallbacks.stageEnd(stage);
        coreLog("done\n");

        // remoteAddress is known only from this stage on, and packetSize is settled here before
        // the later stages run.
        if (stage == CONNECT_STAGE_NAME_LOOKUP) {
            decideRemoteMode();
        }
    }
    connectingServer = nullptr;

    // A small move there and back makes the host show its cursor.
    postMouseDelta(1, 1);
    sleepMs(10);
    postMouseDelta(-1, -1);
    sleepMs(10);

    // Reached only when every stage succeeded.
    listenerCallbacks.streamReady();
    return 0;
}

void disconnectStream(void)
{
    // Setting terminationStarted makes any later end report from the stream threads a no-op.
    terminationStarted = true;
    connectionInterrupted = true;
    signalStopEvent(connectionStopEvent());

    // connectionStage ends at CONNECT_STAGE_NONE, so a second call in a row undoes nothing.
    while (connectionStage > CONNECT_STAGE_NONE) {
        const CONNECTION_STAGE* step = &connectionStages[connectionStage];
        if (step->undoText != nullptr) {
            coreLog("%s", step->undoText);
            step->undo();
            coreLog("done\n");
        }
        connectionStage--;
    }
}

// Leaves connectionStage alone: the stage loop sees the flag and does the teardown itself.
void abortConnectAttempt(void)
{
    connectionInterrupted = true;
    signalStopEvent(connectionStopEvent());
}

int connectionStopEvent(void)
{
    // A function-local static is initialized once, and C++ makes that initialization thread-safe.
    static const SOCKET stop = createStopEvent();
    return stop;
}

static void asyncTermThread(void*)
{
    callerStreamEnded(pendingTerminationError);
}

void scheduleConnectionTermination(int error)
{
    // An aborted or torn-down connection reports nothing.
    if (connectionInterrupted) {
        return;
    }
    bool expected = false;
    // Only the first caller flips false to true and goes on. If the spawn below fails, the flag
    // stays set, so later reports are still dropped.
    if (!terminationStarted.compare_exchange_strong(expected, true)) {
        return;
    }
    pendingTerminationError = error;
    int err = spawnNamedThread("AsyncTerm", asyncTermThread, nullptr, &terminationThread);
    if (err != 0) {
        coreLog("Failed to create termination thread: %d\n", err);
        return;
    }
    closeThread(&terminationThread);
}

unsigned int getNegotiatedFeatures(void)
{
    return negotiatedFeatures;
}

int hostFeatureBits(void)
{
    return hostFeatureFlags;
}

const char* launchUrlSuffix(void)
{
    return "&corever=1";
}

uint64_t monotonicMicros(void)
{
    return qpcMicros();
}

// For example, "7.1.431.-1" gives {7,1,431,-1}: strtol stops at each '.', and p skips that one
// character. Once p reaches the terminator, the remaining parts read as 0. text must not be null.
int parseAppVersion(const char* text, int quad[4])
{
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        char* end = nullptr;
        long value = strtol(p, &end, 10);
        // Each part is a 32-bit number: larger values saturate.
        if (value > INT_MAX) {
            value = INT_MAX;
        } else if (value < INT_MIN) {
            value = INT_MIN;
        }
        quad[i] = (int)value;
        p = end;
        if (*p != '\0') {
            p++;
        }
    }
    return 0;
}

void* reallocOrFree(void* block, size_t size)
{
    void* resized = realloc(block, size);
    // A size of 0 has freed the block already.
    if (resized == nullptr && size != 0) {
        free(block);
    }
    return resized;
}

// Compares lexicographically and ignores the fourth part. For example, with {7,1,431,-1},
// (7,1,400) is true and (7,2,0) is false.
bool hostVersionAtLeast(int major, int minor, int patch)
{
    if (hostVersionQuad[0] != major) {
        return hostVersionQuad[0] > major;
    }
    if (hostVersionQuad[1] != minor) {
        return hostVersionQuad[1] > minor;
    }
    return hostVersionQuad[2] >= patch;
}

bool hostIsSunshineProtocol(void)
{
    return hostVersionQuad[3] < 0;
}
