/*
 * Lets control-stream tests run connectStream against the fake host. ControlStages saves the
 * core's stage table and replaces the run functions of the name-lookup, handshake and video, audio
 * and input open stages with functions that copy fields of a ControlConnection into the core's
 * globals or just return 0. The destructor disconnects and then restores the table. connect stores
 * the connection where those functions read it, builds settings and server information from it,
 * and passes a listener that combines the recording listener with this file's feedback recorders.
 * Each feedback callback formats its arguments into one text line appended under feedbackMutex,
 * which is what waitForFeedback waits on. Bytes and hexOf build and print the payloads that tests
 * send and compare.
 */
#include "controltestutil.h"

#include "connectionrecorder.h"
#include "core/connection.h"
#include "core/lifecycle.h"
#include "nettestutil.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex feedbackMutex;
std::condition_variable feedbackChanged;
std::vector<std::string> feedback;

void note(const std::string& event)
{
    std::lock_guard<std::mutex> lock(feedbackMutex);
    feedback.push_back(event);
    feedbackChanged.notify_all();
}

// Puts a space before each value, so joined({1, 100, 200}) gives " 1 100 200" and onRumble(1, 100,
// 200) records "rumble 1 100 200". The values widen to long long, so uint8_t and bool arguments
// print as numbers, not as characters.
std::string joined(std::initializer_list<long long> values)
{
    std::string text;
    for (long long value : values) {
        text += " " + std::to_string(value);
    }
    return text;
}

void onRumble(uint16_t c, uint16_t low, uint16_t high)
{
    note("rumble" + joined({c, low, high}));
}
void onQuality(int status)
{
    note("quality" + joined({status}));
}
void onHdr(bool enabled)
{
    note("hdr" + joined({enabled}));
}
void onTrigger(uint16_t c, uint16_t left, uint16_t right)
{
    note("trigger" + joined({c, left, right}));
}
void onMotion(uint16_t c, uint8_t type, uint16_t rate)
{
    note("motion" + joined({c, type, rate}));
}
void onLed(uint16_t c, uint8_t r, uint8_t g, uint8_t b)
{
    note("led" + joined({c, r, g, b}));
}
void onAdaptive(uint16_t c, uint8_t flags, uint8_t left, uint8_t right, const uint8_t* leftData,
                const uint8_t* rightData)
{
    // Each side's data is printed as 10 bytes of hex, left side first with no separator, so the
    // record ends with 40 hex digits.
    note("adaptive" + joined({c, flags, left, right}) + " " + hexOf(leftData, 10) + hexOf(rightData, 10));
}
void onBitrate(uint32_t target, uint32_t maximum)
{
    note("bitrate" + joined({target, maximum}));
}
void onAudioState(uint8_t state)
{
    note("audio" + joined({state}));
}
void onCursorState(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint8_t flag)
{
    note("cursor" + joined({a, b, c, d, flag}));
}
void onCursorShape(uint8_t a, uint8_t b, uint16_t w, uint16_t h, uint16_t x, uint16_t y, const uint8_t* pixels,
                   uint32_t n)
{
    // The count n sets how many bytes of pixels are printed as hex.
    note("shape" + joined({a, b, w, h, x, y, n}) + " " + hexOf(pixels, n));
}
void onClipboard(const char* text, int length)
{
    // Uses the given length rather than a terminator, so text with embedded zero bytes is kept
    // whole.
    note("clipboard" + joined({length}) + " " + std::string(text, (size_t)length));
}
void onAudioReset()
{
    note("audioreset");
}

// Read by the replaced stage functions during connectStream. connect assigns it before the call,
// because stage functions take no arguments.
ControlConnection activeConnection;

int standInNameLookup()
{
    remoteAddress = addressOf(activeConnection.hostIp.c_str(), 0, &remoteAddressLength);
    return 0;
}

int standInHandshake()
{
    controlPort = activeConnection.controlPort;
    encryptionEnabled = activeConnection.encryptionEnabled;
    negotiatedFeatures = activeConnection.features;
    hostSupportsRfi = activeConnection.hostRfi;
    negotiatedVideoFormat = activeConnection.videoFormat;
    // A fixed value, so every run hands the control stream the same connect data.
    controlConnectData = 0x5a5a1234;
    return 0;
}

// Used for the video, audio and input open stages, which then do nothing and report success.
int standInStart()
{
    return 0;
}

// Holds the whole stage table as the constructor found it, and the destructor writes it back.
CONNECTION_STAGE savedStages[CONNECT_STAGE_MAX];

}

SESSION_EVENT_CALLBACKS withFeedbackRecorders(SESSION_EVENT_CALLBACKS listener)
{
    {
        std::lock_guard<std::mutex> lock(feedbackMutex);
        feedback.clear();
    }
    listener.rumble = onRumble;
    listener.linkQualityChanged = onQuality;
    listener.hdrToggled = onHdr;
    listener.triggerRumble = onTrigger;
    listener.motionReportRate = onMotion;
    listener.controllerLedColor = onLed;
    listener.adaptiveTriggerEffect = onAdaptive;
    listener.bitrateAcknowledged = onBitrate;
    listener.audioStateChanged = onAudioState;
    listener.remoteCursorState = onCursorState;
    listener.remoteCursorShape = onCursorShape;
    listener.clipboardReceived = onClipboard;
    listener.audioResetRequested = onAudioReset;
    return listener;
}

std::vector<std::string> feedbackEvents()
{
    std::lock_guard<std::mutex> lock(feedbackMutex);
    return feedback;
}

bool waitForFeedback(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(feedbackMutex);
    // The count is cumulative since the last withFeedbackRecorders call.
    return feedbackChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return feedback.size() >= count; });
}

std::string keyHex(const ControlConnection& connection)
{
    return hexOf(connection.key, sizeof(connection.key));
}

ControlStages::ControlStages()
{
    memcpy(savedStages, connectionStages, sizeof(savedStages));
    connectionStages[CONNECT_STAGE_NAME_LOOKUP].run = standInNameLookup;
    connectionStages[CONNECT_STAGE_RTSP].run = standInHandshake;
    connectionStages[CONNECT_STAGE_VIDEO_OPEN].run = standInStart;
    connectionStages[CONNECT_STAGE_AUDIO_OPEN].run = standInStart;
    connectionStages[CONNECT_STAGE_INPUT_OPEN].run = standInStart;
}

ControlStages::~ControlStages()
{
    // Disconnecting comes first, while the table still holds the replaced functions; the saved
    // copy is written back only afterwards.
    disconnectStream();
    memcpy(connectionStages, savedStages, sizeof(savedStages));
}

int ControlStages::connect(const ControlConnection& connection)
{
    activeConnection = connection;
    STREAM_SETTINGS settings = typicalStreamSettings();
    // The input key is the connection's key, the same 16 bytes that keyHex prints.
    memcpy(settings.inputAesKey, connection.key, sizeof(settings.inputAesKey));
    SERVER_INFORMATION server = {connection.hostIp.c_str(), connection.appVersion.c_str(), nullptr,
                                 "rtsp://127.0.0.1:48010", 0x1};
    VIDEO_SINK_CALLBACKS video;
    zeroSinkCallbacks(&video);
    video.capabilities = connection.capabilities;
    // recordingListener clears the connection record and withFeedbackRecorders clears the feedback
    // record, so each connect starts with both empty.
    SESSION_EVENT_CALLBACKS listener = withFeedbackRecorders(recordingListener());
    return connectStream(&server, &settings, &listener, &video, nullptr, nullptr, 0, nullptr, 0);
}

Bytes& Bytes::u8(uint8_t v)
{
    data.push_back(v);
    return *this;
}
Bytes& Bytes::le16(uint16_t v)
{
    // Little-endian, low byte first: 0x1234 gives 34 12. le32 and le64 build on le16 and le32 the
    // same way, low half first.
    return u8((uint8_t)v).u8((uint8_t)(v >> 8));
}
Bytes& Bytes::le32(uint32_t v)
{
    return le16((uint16_t)v).le16((uint16_t)(v >> 16));
}
Bytes& Bytes::le64(uint64_t v)
{
    return le32((uint32_t)v).le32((uint32_t)(v >> 32));
}
Bytes& Bytes::be16(uint16_t v)
{
    // Big-endian, high byte first: 0x1234 gives 12 34. be32 likewise puts its high half first.
    return u8((uint8_t)(v >> 8)).u8((uint8_t)v);
}
Bytes& Bytes::be32(uint32_t v)
{
    return be16((uint16_t)(v >> 16)).be16((uint16_t)v);
}
Bytes& Bytes::raw(const std::vector<uint8_t>& v)
{
    data.insert(data.end(), v.begin(), v.end());
    return *this;
}
Bytes& Bytes::text(const std::string& v)
{
    data.insert(data.end(), v.begin(), v.end());
    return *this;
}

// Two lowercase digits per byte with no separator, so {0x0a, 0xff} gives "0aff". digits holds the
// two characters plus the terminator.
std::string hexOf(const uint8_t* data, size_t length)
{
    std::string text;
    char digits[3];
    for (size_t i = 0; i < length; i++) {
        snprintf(digits, sizeof(digits), "%02x", data[i]);
        text += digits;
    }
    return text;
}

std::string hexOf(const std::vector<uint8_t>& data)
{
    return hexOf(data.data(), data.size());
}
