/*
 * Checks the callback and settings records a connection starts from. fillDefaultCallbacks swaps a
 * null record pointer for a default record, and fills the empty slots of a record passed in while
 * keeping what the caller set. zeroSinkCallbacks and zeroStreamSettings clear a record and return
 * it, so a setter can be chained onto the call. stageText names each connection stage, and coreLog
 * with no connection must leave errno alone.
 */
#include "core/connection.h"
#include "core/corerecords.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// Counts calls to the caller's log function, so the test can see it was kept and not replaced.
static int logCalls;
static void countingLogLine(const char*, ...)
{
    logCalls++;
}

// Returns 77, a value no default gives, to prove the caller's setup survives the fill.
static int setupResult(int, int, int, int, void*, int)
{
    return 77;
}

TEST(CoreRecords, NullRecordsGetCompleteDefaults)
{
    VIDEO_SINK_CALLBACKS* video = nullptr;
    AUDIO_SINK_CALLBACKS* audio = nullptr;
    SESSION_EVENT_CALLBACKS* listener = nullptr;
    fillDefaultCallbacks(&video, &audio, &listener);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    ASSERT_NE(listener, nullptr);

    // Default video and audio functions return 0 and do nothing; default capabilities are 0.
    EXPECT_EQ(video->setup(1, 2, 3, 4, nullptr, 0), 0);
    EXPECT_EQ(video->submitDecodeUnit(nullptr), 0);
    video->start();
    video->stop();
    video->cleanup();
    EXPECT_EQ(video->capabilities, 0);
    EXPECT_EQ(audio->init(AUDIO_LAYOUT_STEREO, nullptr, nullptr, 0), 0);
    audio->playOpusPacket(nullptr, 0);
    EXPECT_EQ(audio->capabilities, 0);

    // A null listener drops every message and the end of the stream.
    listener->logLine("dropped %d\n", 1);
    listener->streamEnded(-1);
    listener->stageError(4, 404);
    EXPECT_EQ(listener->bitrateAcknowledged, nullptr);
    EXPECT_EQ(listener->frameFecStatistics, nullptr);
}

TEST(CoreRecords, PartialRecordsAreCompletedInPlace)
{
    VIDEO_SINK_CALLBACKS videoRecord;
    // Each record gets one field from the caller: the setup function and direct submit for video,
    // the slow-decoder capability for audio, the log function for the listener.
    zeroSinkCallbacks(&videoRecord)->setup = setupResult;
    videoRecord.capabilities = CAPABILITY_DIRECT_SUBMIT;
    AUDIO_SINK_CALLBACKS audioRecord;
    zeroSinkCallbacks(&audioRecord)->capabilities = AUDIO_CAPABILITY_SLOW_DECODER;
    SESSION_EVENT_CALLBACKS listenerRecord;
    memset(&listenerRecord, 0, sizeof(listenerRecord));
    listenerRecord.logLine = countingLogLine;

    VIDEO_SINK_CALLBACKS* video = &videoRecord;
    AUDIO_SINK_CALLBACKS* audio = &audioRecord;
    SESSION_EVENT_CALLBACKS* listener = &listenerRecord;
    // Records passed in are filled where they are, so the pointers stay the same.
    fillDefaultCallbacks(&video, &audio, &listener);
    EXPECT_EQ(video, &videoRecord);
    EXPECT_EQ(audio, &audioRecord);
    EXPECT_EQ(listener, &listenerRecord);

    EXPECT_EQ(videoRecord.setup(0, 0, 0, 0, nullptr, 0), 77);
    EXPECT_EQ(videoRecord.submitDecodeUnit(nullptr), 0);
    EXPECT_EQ(videoRecord.capabilities, CAPABILITY_DIRECT_SUBMIT);
    EXPECT_EQ(audioRecord.init(0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(audioRecord.capabilities, AUDIO_CAPABILITY_SLOW_DECODER);

    logCalls = 0;
    listenerRecord.logLine("kept\n");
    EXPECT_EQ(logCalls, 1);
    // Slots 0-12 are filled, 13-19 stay empty.
    void* const* entries = (void* const*)&listenerRecord;
    // The listener record is read as 20 pointer-sized slots: the fill sets the first 13 and leaves
    // the last 7 null.
    for (int slot = 0; slot < 20; slot++) {
        if (slot <= 12) {
            EXPECT_NE(entries[slot], nullptr) << "slot " << slot;
        } else {
            EXPECT_EQ(entries[slot], nullptr) << "slot " << slot;
        }
    }
}

TEST(CoreRecords, ZeroingClearsEveryField)
{
    STREAM_SETTINGS settings;
    // 0xA5 in every byte makes any field the zeroing misses show up in the comparison.
    memset(&settings, 0xA5, sizeof(settings));
    EXPECT_EQ(zeroStreamSettings(&settings), &settings);
    STREAM_SETTINGS zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&settings, &zero, sizeof(settings)), 0);
    EXPECT_EQ(settings.clientFeatureFlags, 0u);

    AUDIO_SINK_CALLBACKS audio;
    memset(&audio, 0xA5, sizeof(audio));
    zeroSinkCallbacks(&audio);
    EXPECT_EQ(audio.init, nullptr);
    EXPECT_EQ(audio.playOpusPacket, nullptr);
    EXPECT_EQ(audio.capabilities, 0);
}

TEST(CoreRecords, StageTexts)
{
    EXPECT_STREQ(stageText(CONNECT_STAGE_NONE), "none");
    EXPECT_STREQ(stageText(CONNECT_STAGE_RTSP), "RTSP handshake");
    EXPECT_STREQ(stageText(CONNECT_STAGE_CONTROL_OPEN), "control stream establishment");
    EXPECT_STREQ(stageText(CONNECT_STAGE_INPUT_OPEN), "input stream establishment");
}

TEST(CoreRecords, CoreLogBeforeAnyConnectionGoesNowhereAndKeepsErrno)
{
    // errno is set first so the check catches any call inside coreLog that changes it.
    errno = ETIMEDOUT;
    coreLog("nobody listens %d\n", 1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

}
