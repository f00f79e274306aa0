// The connection's stages with a stage table whose steps are recorded: the
// order of starts and undos for a failure at every stage, the record and
// settings checks, the single end-of-stream report, and the version and
// remote-mode rules.

#include "connectionrecorder.h"
#include "logcapture.h"
#include "nettestutil.h"

#include "core/connection.h"
#include "core/lifecycle.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the recorded steps saw, and which stage fails (0: none).
std::vector<std::string> steps;
// The value failingError is what the failing stage's run returns, and connectStream should hand it
// back unchanged.
int failingStage;
int failingError;
// The stage whose step aborts the attempt and still succeeds (0: none).
int abortingStage;
// Stage 1's run snapshots the core's globals streamSettings and rtspPort here. This shows what
// connectStream derived from the caller's input before any stage did its own work.
STREAM_SETTINGS settingsSeenAtStart;
uint16_t rtspPortSeenAtStart;

// Each stage gets its own instantiation, so the table entry alone tells which stage ran. A stage
// may both abort and succeed: it calls abortConnectAttempt and still returns 0, unless it is also
// the failing stage.
template <int Stage>
int recordedRun()
{
    steps.push_back("run " + std::to_string(Stage));
    if (Stage == 1) {
        settingsSeenAtStart = streamSettings;
        rtspPortSeenAtStart = rtspPort;
    }
    if (Stage == abortingStage) {
        abortConnectAttempt();
    }
    return Stage == failingStage ? failingError : 0;
}

template <int Stage>
void recordedUndo()
{
    // Undo steps are appended to the same list as runs, so one vector shows the full order of
    // starts and undos.
    steps.push_back("undo " + std::to_string(Stage));
}

// Swaps the stage table for recorded steps that keep each stage's texts, and
// puts the real table back afterwards.
class RecordedStages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The whole table is saved before any entry is replaced so that TearDown can restore it
        // exactly. The globals are reset so that a previous test's failing or aborting stage does
        // not carry over.
        memcpy(saved, connectionStages, sizeof(saved));
        steps.clear();
        failingStage = 0;
        failingError = 0;
        abortingStage = 0;
        setStage<1>();
        setStage<2>();
        setStage<3>();
        setStage<4>();
        setStage<5>();
        setStage<6>();
        setStage<7>();
        setStage<8>();
        setStage<9>();
        setStage<10>();
        setStage<11>();
    }

    void TearDown() override
    {
        // The connection is torn down while the recorded steps are still installed. Whatever the
        // test left connected is then undone through recordedUndo rather than the real undo
        // functions.
        disconnectStream();
        memcpy(connectionStages, saved, sizeof(saved));
    }

    template <int Stage>
    void setStage()
    {
        // Entry 0 is never replaced, because only stages 1 to 11 are set.
        connectionStages[Stage].run = recordedRun<Stage>;
        // An undo is replaced only where the real table has one, so a stage without an undo stays
        // without one. This is what hasUndo and the expected undo lists rely on.
        if (connectionStages[Stage].undo != nullptr) {
            connectionStages[Stage].undo = recordedUndo<Stage>;
        }
    }

    int connect(const STREAM_SETTINGS& settings, const char* rtspTarget = "rtsp://10.0.0.2:48010",
                const char* version = "7.1.431.0")
    {
        // The 0x1 is the codec-mode word. The refusal cases show that a zero there is rejected, so
        // this nonzero value passes the check.
        SERVER_INFORMATION server = {"10.0.0.2", version, nullptr, rtspTarget, 0x1};
        // The listener is kept as a fixture member so that tests can compare the core's copy
        // against the caller's entries after the call.
        listener = recordingListener();
        return connectStream(&server, &settings, &listener, nullptr, nullptr, nullptr, 0, nullptr, 0);
    }

    static STREAM_SETTINGS validSettings()
    {
        return typicalStreamSettings();
    }

    CONNECTION_STAGE saved[CONNECT_STAGE_MAX];
    SESSION_EVENT_CALLBACKS listener;
};

// Stages with something to undo: the two name-only stages (2 and 4) leave
// nothing behind.
bool hasUndo(int stage)
{
    return stage != CONNECT_STAGE_NAME_LOOKUP && stage != CONNECT_STAGE_RTSP;
}

// A failure at stage N runs stages 1 to N and then undoes only stages N-1 down to 1 that have an
// undo. For example, if stage 5 fails, the runs are 1 to 5 followed by "undo 3" and "undo 1":
// stage 5 is not undone, and stages 4 and 2 have nothing to undo.
TEST_F(RecordedStages, AFailureUndoesTheReachedStagesInReverse)
{
    // The table is indexed by stage, and null marks stage 0 and the two stages without an undo.
    // Each text is what the listener's undo-step report should receive as that stage is undone.
    const char* const undoTexts[CONNECT_STAGE_MAX] = {
        nullptr, "Cleaning up platform...", nullptr, "Cleaning up audio stream...", nullptr,
        "Cleaning up control stream...", "Cleaning up video stream...", "Cleaning up input stream...",
        "Stopping control stream...", "Stopping video stream...", "Stopping audio stream...",
        "Stopping input stream..."};

    for (int stage = CONNECT_STAGE_PLATFORM; stage <= CONNECT_STAGE_INPUT_OPEN; stage++) {
        SCOPED_TRACE("failing stage " + std::to_string(stage));
        steps.clear();
        failingStage = stage;
        // Each stage gets its own error code, for example -103 for stage 3, so the returned value
        // and the "error 3 -103" event point at the failing stage.
        failingError = -100 - stage;

        EXPECT_EQ(connect(validSettings()), failingError);

        std::vector<std::string> expectedSteps;
        std::vector<std::string> expectedEvents;
        std::vector<std::string> expectedUndo;
        for (int s = 1; s <= stage; s++) {
            expectedSteps.push_back("run " + std::to_string(s));
            expectedEvents.push_back("begin " + std::to_string(s));
            // Each reached stage reports a begin and then an end, except the failing one, which
            // reports an error with its code instead of an end.
            expectedEvents.push_back(s == stage ? "error " + std::to_string(s) + " " + std::to_string(failingError)
                                                : "end " + std::to_string(s));
        }
        // The loop starts at stage - 1 because a stage that failed has nothing started to undo.
        for (int s = stage - 1; s >= 1; s--) {
            if (hasUndo(s)) {
                expectedSteps.push_back("undo " + std::to_string(s));
                expectedUndo.push_back(undoTexts[s]);
            }
        }
        EXPECT_EQ(steps, expectedSteps);
        EXPECT_EQ(recordedEvents(), expectedEvents);
        EXPECT_EQ(recordedUndoSteps(), expectedUndo);
        // After unwinding, the core's stage counter is back at 0, the same as before any stage
        // ran.
        EXPECT_EQ(connectionStage, 0);

        // The stream starts log their own failure line; the rest "failed".
        const char* failureLines[] = {"Video stream start failed: ", "Audio stream start failed: ",
                                      "Input stream start failed: "};
        // The three stream stages from CONNECT_STAGE_VIDEO_OPEN onward are indexed by their
        // offset, so offset 0 is video, 1 audio and 2 input. Any earlier stage logs the generic
        // "failed: " line, for example "failed: -102\n" for stage 2.
        std::string failure = stage >= CONNECT_STAGE_VIDEO_OPEN ? failureLines[stage - CONNECT_STAGE_VIDEO_OPEN]
                                                                 : std::string("failed: ");
        std::vector<std::string> log = recordedLog();
        EXPECT_NE(std::find(log.begin(), log.end(), failure + std::to_string(failingError) + "\n"), log.end())
            << recordedLogText();
    }
}

// An abort during a stage that does not notice it (or one raised before
// connectStream began, which the next attempt forgets) ends the attempt
// before the next stage: that stage never runs, the reached ones are undone.
TEST_F(RecordedStages, AnAbortEndsTheAttemptBeforeTheNextStage)
{
    // The loop stops before the last stage, because an abort there has no following stage to cut
    // off.
    for (int stage = CONNECT_STAGE_PLATFORM; stage < CONNECT_STAGE_INPUT_OPEN; stage++) {
        SCOPED_TRACE("aborting stage " + std::to_string(stage));
        steps.clear();
        abortingStage = stage;
        // Left over from an earlier attempt: not this attempt's.
        abortConnectAttempt();

        // Every run returns 0 here, yet the abort raised inside stage N still makes the whole
        // attempt return CONNECT_ATTEMPT_ABORTED.
        EXPECT_EQ(connect(validSettings()), CONNECT_ATTEMPT_ABORTED);

        std::vector<std::string> expectedSteps;
        for (int s = 1; s <= stage; s++) {
            expectedSteps.push_back("run " + std::to_string(s));
        }
        // Unlike a failure, the aborting stage itself completed, so the undo starts at stage N.
        for (int s = stage; s >= 1; s--) {
            if (hasUndo(s)) {
                expectedSteps.push_back("undo " + std::to_string(s));
            }
        }
        EXPECT_EQ(steps, expectedSteps);
        const std::vector<std::string> events = recordedEvents();
        ASSERT_FALSE(events.empty());
        // The error is reported against the stage that was about to run, for example "error 4
        // <code>" when stage 3 aborts.
        EXPECT_EQ(events.back(), "error " + std::to_string(stage + 1) + " " + std::to_string(CONNECT_ATTEMPT_ABORTED));
        EXPECT_EQ(connectionStage, 0);
    }
}

TEST_F(RecordedStages, ACompleteConnectionIsReadyAndDisconnectsOnce)
{
    EXPECT_EQ(connect(validSettings()), 0);
    // A finished connection leaves the counter at the last stage.
    EXPECT_EQ(connectionStage, CONNECT_STAGE_INPUT_OPEN);
    std::vector<std::string> events = recordedEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "ready");
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("ready")), 1);

    steps.clear();
    // The second call adds no steps, so each undo below appears once. They run from 11 down to 1,
    // skipping 4 and 2.
    disconnectStream();
    disconnectStream();
    EXPECT_EQ(steps, (std::vector<std::string>{"undo 11", "undo 10", "undo 9", "undo 8", "undo 7", "undo 6",
                                               "undo 5", "undo 3", "undo 1"}));
    EXPECT_EQ(recordedUndoSteps(),
              (std::vector<std::string>{"Stopping input stream...", "Stopping audio stream...",
                                        "Stopping video stream...", "Stopping control stream...",
                                        "Cleaning up input stream...", "Cleaning up video stream...",
                                        "Cleaning up control stream...", "Cleaning up audio stream...",
                                        "Cleaning up platform..."}));
}

TEST_F(RecordedStages, ANullListenerStillConnects)
{
    // This passes neither a listener nor an RTSP target. The calls afterwards show that the core's
    // copy still has working logLine and stageError entries.
    SERVER_INFORMATION server = {"10.0.0.2", "7.1.431.0", nullptr, nullptr, 0x1};
    STREAM_SETTINGS settings = validSettings();
    EXPECT_EQ(connectStream(&server, &settings, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0), 0);
    listenerCallbacks.logLine("dropped %d\n", 1);
    listenerCallbacks.stageError(4, -1);
}

TEST_F(RecordedStages, TheEndOfTheStreamIsReportedOnceOnItsOwnThread)
{
    // The listener comes from the recorder and should report the stream's end.
    ASSERT_EQ(connect(validSettings()), 0);
    // The core's streams report through the listener copy's slot, which
    // hands the first report of the connection to the caller's.
    EXPECT_NE(listenerCallbacks.streamEnded, listener.streamEnded);

    // Two threads report the end at the same time, so only the first report may reach the caller.
    std::thread first([] { listenerCallbacks.streamEnded(-7); });
    std::thread second([] { listenerCallbacks.streamEnded(-8); });
    first.join();
    second.join();
    // Wait up to 5000 ms for one report, then confirm that no second one arrives within 200 ms.
    // Either code may win the race, so the sum of both counts must be 1.
    ASSERT_TRUE(waitForStreamEnded(1, 5000));
    EXPECT_FALSE(waitForStreamEnded(2, 200));
    std::vector<std::string> events = recordedEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("ended -7")) +
                  std::count(events.begin(), events.end(), std::string("ended -8")),
              1);
    // The caller is called on a thread named "AsyncTerm", not on either of the reporting threads.
    EXPECT_EQ(streamEndedThreadName(), "AsyncTerm");

    // Reports during the tear-down are dropped.
    disconnectStream();
    // Once disconnectStream has run, the slot no longer forwards, and -9 produces no report.
    listenerCallbacks.streamEnded(-9);
    EXPECT_FALSE(waitForStreamEnded(2, 200));
}

TEST_F(RecordedStages, TheCallersRecordsAreOnlyRead)
{
    SESSION_EVENT_CALLBACKS caller;
    // Zeroing the caller's record leaves every entry null except stageBegin. This shows which
    // entries the core fills in for its own copy.
    memset(&caller, 0, sizeof(caller));
    caller.stageBegin = [](int) {};
    VIDEO_SINK_CALLBACKS video;
    zeroSinkCallbacks(&video)->capabilities = CAPABILITY_DIRECT_SUBMIT;
    AUDIO_SINK_CALLBACKS audio;
    zeroSinkCallbacks(&audio);
    const SESSION_EVENT_CALLBACKS callerBefore = caller;
    const VIDEO_SINK_CALLBACKS videoBefore = video;
    const AUDIO_SINK_CALLBACKS audioBefore = audio;
    SERVER_INFORMATION server = {"10.0.0.2", "7.1.431.0", nullptr, nullptr, 0x1};
    STREAM_SETTINGS settings = validSettings();
    // A packet size of 1400 is not a multiple of 16, so the rounding can be seen: 1400 / 16 =
    // 87.5, which is cut to 87, and 87 * 16 = 1392.
    settings.packetSize = 1400;
    const STREAM_SETTINGS settingsBefore = settings;

    ASSERT_EQ(connectStream(&server, &settings, &caller, &video, &audio, nullptr, 0, nullptr, 0), 0);

    // Byte comparisons show that connectStream wrote nothing back into any of the caller's
    // records.
    EXPECT_EQ(memcmp(&caller, &callerBefore, sizeof(caller)), 0);
    EXPECT_EQ(memcmp(&video, &videoBefore, sizeof(video)), 0);
    EXPECT_EQ(memcmp(&audio, &audioBefore, sizeof(audio)), 0);
    EXPECT_EQ(memcmp(&settings, &settingsBefore, sizeof(settings)), 0);
    // The core's copies are complete, with the caller's entries kept.
    EXPECT_EQ(listenerCallbacks.stageBegin, caller.stageBegin);
    EXPECT_NE(listenerCallbacks.logLine, nullptr);
    // The core fills logLine but leaves bitrateAcknowledged null, so not every missing entry is
    // filled.
    EXPECT_EQ(listenerCallbacks.bitrateAcknowledged, nullptr);
    EXPECT_NE(videoCallbacks.submitDecodeUnit, nullptr);
    EXPECT_EQ(videoCallbacks.capabilities, CAPABILITY_DIRECT_SUBMIT);
    EXPECT_NE(audioCallbacks.init, nullptr);
    // Whatever size was asked, the core's copy streams 1920 x 1080, and the
    // packet size is rounded down to a multiple of 16.
    EXPECT_EQ(settingsSeenAtStart.width, 1920);
    EXPECT_EQ(settingsSeenAtStart.height, 1080);
    EXPECT_EQ(settingsSeenAtStart.packetSize, 1392);
}

// Each case is refused with -1 before any stage runs and before any listener event, and a specific
// line is logged.
TEST_F(RecordedStages, RefusedRecordsAndSettingsRunNoStage)
{
    struct Case {
        const char* name;
        int videoCapabilities;
        bool submitDecodeUnit;
        int codecModes;
        int audioLayout;
        int packetSize;
        const char* message;
    };
    const Case cases[] = {
        {"pull renderer with a submit entry", CAPABILITY_PULL_RENDERER, true, 0x1, AUDIO_LAYOUT_STEREO, 1392,
         "CAPABILITY_PULL_RENDERER cannot be set with a submitDecodeUnit callback\n"},
        {"pull renderer with direct submit", CAPABILITY_PULL_RENDERER | CAPABILITY_DIRECT_SUBMIT, false, 0x1,
         AUDIO_LAYOUT_STEREO, 1392, "CAPABILITY_PULL_RENDERER and CAPABILITY_DIRECT_SUBMIT cannot be set together\n"},
        {"no host codec modes", 0, false, 0, AUDIO_LAYOUT_STEREO, 1392,
         "serverCodecModeSupport field in SERVER_INFORMATION must be set!\n"},
        {"audio word without its marker", 0, false, 0x1, 0x302CB, 1392, "Invalid audio configuration specified\n"},
        {"nine audio channels", 0, false, 0x1, 0x3FF09CA, 1392, "Invalid audio configuration specified\n"},
        {"packet size rounding to zero", 0, false, 0x1, AUDIO_LAYOUT_STEREO, 15, "Invalid packet size specified\n"},
        {"negative packet size", 0, false, 0x1, AUDIO_LAYOUT_STEREO, -32, "Invalid packet size specified\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Record checks log through the listener of the previous connection:
        // capture that one.
        coretest::LogCapture log;
        steps.clear();
        VIDEO_SINK_CALLBACKS video;
        zeroSinkCallbacks(&video)->capabilities = c.videoCapabilities;
        if (c.submitDecodeUnit) {
            // Only the first case has a decode-unit callback, and together with the pull-renderer
            // flag it is refused.
            video.submitDecodeUnit = [](VIDEO_FRAME_UNIT*) { return 0; };
        }
        SERVER_INFORMATION server = {"10.0.0.2", "7.1.431.0", nullptr, nullptr, c.codecModes};
        STREAM_SETTINGS settings = validSettings();
        settings.audioLayout = c.audioLayout;
        settings.packetSize = c.packetSize;
        SESSION_EVENT_CALLBACKS events = recordingListener();

        EXPECT_EQ(connectStream(&server, &settings, &events, &video, nullptr, nullptr, 0, nullptr, 0), -1);
        EXPECT_TRUE(steps.empty());
        EXPECT_TRUE(recordedEvents().empty());
        std::string all = log.joined() + recordedLogText();
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
    }
}

// The port after the last colon of the target is used only when it is between 1 and 65535.
// Otherwise 48010 is used and the log marks the parse as failed. A bracketed IPv6 host with a port
// parses.
TEST_F(RecordedStages, TheRtspPortComesFromTheSessionUrl)
{
    struct Case {
        const char* target;
        uint16_t port;
        bool parsed;
    };
    const Case cases[] = {
        {"rtsp://10.0.0.2:48010", 48010, true},
        {"rtsp://10.0.0.2:47000", 47000, true},
        {"rtspenc://[fe80::1]:65535", 65535, true},
        {nullptr, 48010, false},
        {"10.0.0.2", 48010, false},
        {"rtsp://10.0.0.2", 48010, false},   // the scheme's colon is no port
        {"rtsp://10.0.0.2:0", 48010, false},
        {"rtsp://10.0.0.2:65536", 48010, false},
    };
    // Stage 1 fails with -1 after taking its snapshot, so each attempt records the port and then
    // stops. The snapshot is not reset between cases, so the nullptr case's 48010 after the 65535
    // case proves it was written again.
    failingStage = CONNECT_STAGE_PLATFORM;
    failingError = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target ? c.target : "(none)");
        connect(validSettings(), c.target);
        EXPECT_EQ(rtspPortSeenAtStart, c.port);
        std::string line = "RTSP port: " + std::to_string(c.port) + (c.parsed ? "\n" : " (RTSP URL parsing failed)\n");
        std::vector<std::string> log = recordedLog();
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << recordedLogText();
    }
}

// Dots or dashes separate the parts, missing parts become 0, an empty text gives all zeros, and a
// part too large for an int is clamped to INT_MAX. The -5 fill would show any part left unwritten.
TEST(ConnectionRules, AppVersionsReadAsFourNumbers)
{
    struct Case {
        const char* text;
        int quad[4];
    };
    const Case cases[] = {
        {"7.1.431.-1", {7, 1, 431, -1}},   // an extended-protocol host
        {"7.1.431.0", {7, 1, 431, 0}},
        {"3.20.0.0", {3, 20, 0, 0}},
        {"7-1-415-2", {7, 1, 415, 2}},
        {"7.1.431", {7, 1, 431, 0}},
        {"12", {12, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"7.1.99999999999.0", {7, 1, INT_MAX, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int quad[4] = {-5, -5, -5, -5};
        // Every case here, including the empty text, is parsed with a result of 0.
        EXPECT_EQ(parseAppVersion(c.text, quad), 0);
        EXPECT_EQ(std::vector<int>(quad, quad + 4), std::vector<int>(c.quad, c.quad + 4));
    }
}

TEST(ConnectionRules, VersionThresholdsCompareMajorMinorPatch)
{
    struct Case {
        int quad[4];
        int threshold[3];
        bool atLeast;
    };
    const Case cases[] = {
        {{7, 1, 431, 0}, {7, 1, 431}, true},   {{7, 1, 430, 99}, {7, 1, 431}, false},
        {{7, 2, 0, 0}, {7, 1, 431}, true},     {{7, 0, 999, 0}, {7, 1, 431}, false},
        {{8, 0, 0, 0}, {7, 1, 431}, true},     {{6, 9, 999, 0}, {7, 1, 431}, false},
        {{7, 1, 431, -1}, {7, 1, 431}, true},
    };
    for (const Case& c : cases) {
        // The core's global quad is written directly, so the comparison is checked without
        // parsing.
        memcpy(hostVersionQuad, c.quad, sizeof(c.quad));
        EXPECT_EQ(hostVersionAtLeast(c.threshold[0], c.threshold[1], c.threshold[2]), c.atLeast)
            << c.quad[0] << "." << c.quad[1] << "." << c.quad[2];
    }
    // The protocol check reads only the fourth part: -1 gives true, 0 gives false.
    hostVersionQuad[3] = -1;
    EXPECT_TRUE(hostIsSunshineProtocol());
    hostVersionQuad[3] = 0;
    EXPECT_FALSE(hostIsSunshineProtocol());
}

// In automatic mode, a private IPv4 address gives local mode and a public one gives remote mode.
// The packet size is then capped at 1024, and the line is logged even when 800 already fits. An
// explicit mode is kept as given, with no cap and no log line.
TEST(ConnectionRules, AutomaticRemoteModeFollowsTheAddress)
{
    struct Case {
        const char* address;
        int remoteMode;
        int packetSize;
        int expectedMode;
        int expectedPacketSize;
        const char* log;
    };
    const Case cases[] = {
        {"192.168.1.10", REMOTE_MODE_AUTO, 1392, REMOTE_MODE_LOCAL, 1392, nullptr},
        {"10.1.2.3", REMOTE_MODE_AUTO, 1392, REMOTE_MODE_LOCAL, 1392, nullptr},
        {"203.0.113.7", REMOTE_MODE_AUTO, 1392, REMOTE_MODE_REMOTE, 1024,
         "Packet size capped at 1024 bytes for remote IPv4 streaming\n"},
        {"203.0.113.7", REMOTE_MODE_AUTO, 800, REMOTE_MODE_REMOTE, 800,
         "Packet size capped at 1024 bytes for remote IPv4 streaming\n"},
        {"203.0.113.7", REMOTE_MODE_LOCAL, 1392, REMOTE_MODE_LOCAL, 1392, nullptr},
        {"192.168.1.10", REMOTE_MODE_REMOTE, 1392, REMOTE_MODE_REMOTE, 1392, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " mode " + std::to_string(c.remoteMode));
        coretest::LogCapture log;
        socklen_t length;
        // The core's remote address and settings are set directly, so decideRemoteMode is checked
        // without a connection.
        remoteAddress = addressOf(c.address, 0, &length);
        streamSettings.remoteMode = c.remoteMode;
        streamSettings.packetSize = c.packetSize;
        decideRemoteMode();
        EXPECT_EQ(streamSettings.remoteMode, c.expectedMode);
        EXPECT_EQ(streamSettings.packetSize, c.expectedPacketSize);
        EXPECT_EQ(log.joined(), c.log ? c.log : "");
    }
}

TEST(ConnectionRules, SmallAccessors)
{
    EXPECT_STREQ(launchUrlSuffix(), "&corever=1");
    // With a null block the call allocates. Growing the block to 64 KiB keeps its first bytes.
    char* block = (char*)reallocOrFree(nullptr, 4);
    ASSERT_NE(block, nullptr);
    memcpy(block, "abc", 4);
    block = (char*)reallocOrFree(block, 1 << 16);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    free(block);
}

}
