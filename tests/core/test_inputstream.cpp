#include "connectionrecorder.h"
#include "nettestutil.h"
#include "pythonpeer.h"

#include "core/connection.h"
#include "core/controlinputtap.h"
#include "core/inputinternal.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "core/platform.h"
#include "core/streamstages.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kKeyHex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const char kIvHex[] = "a1a2a3a4b1b2b3b4c1c2c3c4d1d2d3d4";

std::vector<uint8_t> fromHex(const char* hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        bytes.push_back((uint8_t)std::stoi(std::string(hex + i, 2), nullptr, 16));
    }
    return bytes;
}

std::string toHex(const void* data, int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length; i++) {
        uint8_t b = ((const uint8_t*)data)[i];
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// What the input stream handed to the control stream's carrier.
struct CarriedMessage {
    std::string hex;
    int channel;
    uint32_t flags;
    bool more;
    std::thread::id thread;   // the thread that sent it
};

struct Carrier {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CarriedMessage> messages;
    int flushes = 0;
    bool gateClosed = false;   // the carrier blocks while set
    bool waiting = false;      // the send thread waits at the gate
    int result = 0;
};
Carrier carrier;

int recordInput(const void* packet, int length, uint8_t channel, uint32_t flags, bool moreData)
{
    std::unique_lock<std::mutex> lock(carrier.mutex);
    carrier.waiting = true;
    carrier.changed.notify_all();
    carrier.changed.wait_for(lock, std::chrono::seconds(10), [] { return !carrier.gateClosed; });
    carrier.waiting = false;
    carrier.messages.push_back({toHex(packet, length), channel, flags, moreData, std::this_thread::get_id()});
    carrier.changed.notify_all();
    return carrier.result;
}

void recordFlush()
{
    std::lock_guard<std::mutex> lock(carrier.mutex);
    carrier.flushes++;
}

struct Profile {
    const char* name;
    const char* version;
};

// Host generations and dialects: TCP and CBC (3, 4), the control stream with
// CBC (5) and GCM (7.1.415), plain over the control stream (7.1.431), and a
// Sunshine-protocol host.
const Profile kG3 = {"G3", "3.0.1.0"};
const Profile kG4 = {"G4", "4.1.0.0"};
const Profile kG5 = {"G5", "5.0.1.0"};
const Profile kG7 = {"G7", "7.1.415.0"};
const Profile kNV = {"NV", "7.1.431.0"};
const Profile kSS = {"SS", "7.1.431.-1"};
const Profile kProfiles[] = {kG3, kG4, kG5, kG7, kNV, kSS};

bool usesTcp(const Profile& profile)
{
    return profile.version[0] < '5';
}

// One decoded packet as the fake host saw it.
struct Decoded {
    std::string text;
    int channel = -1;
    int flags = -1;
    bool more = false;
};

class InputStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listenerCallbacks = recordingListener();
        initializeClocks();
        initializeSockets();
        std::lock_guard<std::mutex> lock(carrier.mutex);
        carrier.messages.clear();
        carrier.flushes = 0;
        carrier.gateClosed = false;
        carrier.result = 0;
        controlInputRecorder = recordInput;
        controlFlushRecorder = recordFlush;
        controlInputInTransit = false;
    }
    void TearDown() override
    {
        controlInputRecorder = nullptr;
        controlFlushRecorder = nullptr;
        cleanupSockets();
    }

    // Prepares and launches the input stream for `profile`; the fake host's
    // receiver listens on `ip` for the TCP generations.
    void launch(const Profile& profile, const char* ip = "127.0.14.20")
    {
        current = profile;
        parseAppVersion(profile.version, hostVersionQuad);
        hostFeatureFlags = HOST_FEATURE_PEN_TOUCH_EVENTS | HOST_FEATURE_CONTROLLER_TOUCH_EVENTS;
        negotiatedFeatures = 0;
        zeroStreamSettings(&streamSettings);
        std::vector<uint8_t> key = fromHex(kKeyHex);
        std::vector<uint8_t> iv = fromHex(kIvHex);
        memcpy(streamSettings.inputAesKey, key.data(), 16);
        memcpy(streamSettings.inputAesIv, iv.data(), 16);

        std::vector<std::string> args = {"--version", profile.version, "--key", kKeyHex, "--iv", kIvHex};
        if (usesTcp(profile)) {
            args.insert(args.end(), {"--bind", ip});
        } else {
            args.push_back("--stdin");
        }
        receiver = std::make_unique<PythonPeer>("gamestream_host.input", args);
        if (usesTcp(profile)) {
            ASSERT_TRUE(receiver->readLine(30000).contains("tcp_port")) << "the input receiver did not start";
            remoteAddress = addressOf(ip, 0, &remoteAddressLength);
        }
        prepareInputStream();
        ASSERT_EQ(launchInputStream(), 0) << recordedLogText();
    }

    // Halts and releases the stream and returns what the fake host decoded.
    std::vector<Decoded> finish()
    {
        haltInputStream();
        releaseInputStream();
        if (!usesTcp(current)) {
            std::lock_guard<std::mutex> lock(carrier.mutex);
            for (const CarriedMessage& m : carrier.messages) {
                receiver->writeLine("{\"hex\": \"" + m.hex + "\", \"channel\": " + std::to_string(m.channel) +
                                    ", \"flags\": " + std::to_string(m.flags) +
                                    ", \"more\": " + (m.more ? "true" : "false") + "}");
            }
            receiver->writeLine("{\"end\": true}");
        }
        std::vector<Decoded> decoded;
        for (const QJsonObject& line : receiver->readUntil("done", 30000)) {
            if (line.contains("packet")) {
                Decoded d;
                d.text = line["packet"].toString().toStdString();
                d.channel = line["channel"].toInt(-1);
                d.flags = line["flags"].toInt(-1);
                d.more = line["more"].toBool();
                decoded.push_back(d);
            }
        }
        receiver.reset();
        return decoded;
    }

    static std::vector<std::string> texts(const std::vector<Decoded>& decoded)
    {
        std::vector<std::string> result;
        for (const Decoded& d : decoded) {
            result.push_back(d.text);
        }
        return result;
    }

    static size_t carriedCount()
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        return carrier.messages.size();
    }
    // Waits (bounded) until `count` messages were carried.
    static bool waitForCarried(size_t count)
    {
        std::unique_lock<std::mutex> lock(carrier.mutex);
        return carrier.changed.wait_for(lock, std::chrono::seconds(5),
                                        [count] { return carrier.messages.size() >= count; });
    }

    void closeGate()
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        carrier.gateClosed = true;
    }
    // Waits until the send thread is held at the gate.
    bool waitAtGate()
    {
        std::unique_lock<std::mutex> lock(carrier.mutex);
        return carrier.changed.wait_for(lock, std::chrono::seconds(10), [] { return carrier.waiting; });
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        carrier.gateClosed = false;
        carrier.changed.notify_all();
    }

    Profile current = kNV;
    std::unique_ptr<PythonPeer> receiver;
};

// One post call of the golden table: its result and the packets the fake
// host decodes, by default and per profile where they differ.
struct GoldenRow {
    const char* name;
    std::function<int()> post;
    int result;
    std::vector<std::string> packets;
    std::map<std::string, std::pair<int, std::vector<std::string>>> overrides;
};

const char kPadZero1[] = "pad pad=1 mask=0x1 buttons=0x0 lt=0 rt=0 ls=0,0 rs=0,0";
const char kPad3Zero[] = "pad3 buttons=0x0 lt=0 rt=0 ls=0,0 rs=0,0";

std::vector<GoldenRow> goldenRows()
{
    const int unsupported = INPUT_ERROR_UNSUPPORTED;
    return {
        {"key down", [] { return postKeyEvent((short)0x8041, KEY_ACTION_DOWN, MODIFIER_CTRL); }, 0,
         {"key down code=0x8041 mods=0x02 flags=0x00"}, {}},
        {"left shift down, flagged",
         [] { return postKeyEventFlagged((short)0x80A0, KEY_ACTION_DOWN, 0, 1); }, 0,
         {"key down code=0x80a0 mods=0x01 flags=0x00"},
         {{"SS", {0, {"key down code=0x80a0 mods=0x00 flags=0x01"}}}}},
        {"left meta up", [] { return postKeyEvent((short)0x805B, KEY_ACTION_UP, MODIFIER_META); }, 0,
         {"key up code=0x805b mods=0x00 flags=0x00"},
         {{"SS", {0, {"key up code=0x805b mods=0x08 flags=0x00"}}}}},
        {"right button press", [] { return postMouseButton(BUTTON_ACTION_PRESS, BUTTON_RIGHT); }, 0,
         {"button press 3"}, {}},
        {"right button release", [] { return postMouseButton(BUTTON_ACTION_RELEASE, BUTTON_RIGHT); }, 0,
         {"button release 3"}, {}},
        {"relative motion", [] { return postMouseDelta(5, -3); }, 0, {"move rel 5 -3"}, {}},
        {"absolute position", [] { return postMousePosition(100, 200, 1920, 1080); }, 0,
         {"move abs 100 200 ref 1920 1080"}, {}},
        {"one scroll click", [] { return postScrollClicks(1); }, 0, {"scroll 120"}, {}},
        {"two clicks down at once", [] { return postScrollAmount(-240); }, 0, {"scroll -240"},
         {{"G7", {0, {"scroll -120", "scroll -120"}}}, {"NV", {0, {"scroll -120", "scroll -120"}}}}},
        {"horizontal scroll", [] { return postHScrollAmount(60); }, unsupported, {},
         {{"SS", {0, {"hscroll 60"}}}}},
        {"gamepad arrival", [] { return postGamepadArrival(5, 0x21, 2, 0xFFFF, 0x30); }, 0, {kPadZero1},
         {{"G3", {0, {kPad3Zero}}},
          {"SS", {0, {"arrival pad=5 type=2 caps=0x0030 buttons=0x0000ffff",
                      "pad pad=5 mask=0x21 buttons=0x0 lt=0 rt=0 ls=0,0 rs=0,0"}}}}},
        {"gamepad state",
         [] { return postGamepadState(1, 0x3, 0x201001, 10, 20, -100, 200, 300, -400); }, 0,
         {"pad pad=1 mask=0x3 buttons=0x1401 lt=10 rt=20 ls=-100,200 rs=300,-400"},
         {{"G3", {0, {"pad3 buttons=0x1401 lt=10 rt=20 ls=-100,200 rs=300,-400"}}},
          {"SS", {0, {"pad pad=1 mask=0x3 buttons=0x201001 lt=10 rt=20 ls=-100,200 rs=300,-400"}}}}},
        {"gamepad state, negative buttons",
         [] { return postGamepadState(18, 0x4, (int)0x80000010, 0, 0, 0, 0, 0, 0); }, 0,
         {"pad pad=2 mask=0x4 buttons=0x10 lt=0 rt=0 ls=0,0 rs=0,0"},
         {{"G3", {0, {"pad3 buttons=0x10 lt=0 rt=0 ls=0,0 rs=0,0"}}},
          {"SS", {0, {"pad pad=2 mask=0x4 buttons=0x80000010 lt=0 rt=0 ls=0,0 rs=0,0"}}}}},
        {"gamepad battery", [] { return postGamepadBattery(1, 2, 80); }, unsupported, {},
         {{"SS", {0, {"battery pad=1 state=2 percent=80"}}}}},
        {"gyroscope", [] { return postGamepadMotion(1, MOTION_TYPE_GYRO, 1.5f, -2.25f, 0.5f); }, 0,
         {"motion pad=1 type=2 x=1.5 y=-2.25 z=0.5"}, {}},
        {"motion of an unknown type", [] { return postGamepadMotion(1, 3, 1, 1, 1); }, INPUT_ERROR_BAD_ARGUMENT, {},
         {}},
        {"gamepad touch", [] { return postGamepadTouch(1, TOUCH_EVENT_DOWN, 7, 0.25f, 0.75f, 0.5f); }, 0,
         {"pad-touch pad=1 type=1 id=7 x=0.25 y=0.75 p=0.5"}, {}},
        {"pen down",
         [] { return postPenInput(TOUCH_EVENT_DOWN, 1, 0x01, 0.5f, 0.25f, 0.75f, 2.0f, 1.0f, 90, 45); }, 0,
         {"pen type=1 tool=1 buttons=0x01 x=0.5 y=0.25 p=0.75 rot=90 tilt=45 major=2 minor=1"}, {}},
        {"touch move",
         [] { return postTouchInput(TOUCH_EVENT_MOVE, 9, 0.125f, 0.375f, 0.5f, 3.0f, 2.0f, 0xFFFF); }, 0,
         {"touch type=3 rot=65535 id=9 x=0.125 y=0.375 p=0.5 major=3 minor=2"}, {}},
        {"text", [] { return postUtf8Text("h\xc3\xa9", 3); }, 0, {"text \"h\"", "text \"\\u00e9\""}, {}},
        {"key after the text", [] { return postKeyEvent(0x20, KEY_ACTION_DOWN, 0); }, 0,
         {"key down code=0x0020 mods=0x00 flags=0x00"}, {}},
    };
}

TEST_F(InputStreamTest, GoldenPacketsOfEveryHostGeneration)
{
    for (const Profile& profile : kProfiles) {
        SCOPED_TRACE(profile.name);
        SetUp();
        launch(profile);
        std::vector<std::string> expected;
        // Hosts at or above 7.1.0 are told first that they may send haptics.
        if (strncmp(profile.version, "7.", 2) == 0) {
            expected.push_back("enable-haptics 1");
        }
        for (const GoldenRow& row : goldenRows()) {
            int result = row.result;
            std::vector<std::string> packets = row.packets;
            auto special = row.overrides.find(profile.name);
            if (special != row.overrides.end()) {
                result = special->second.first;
                packets = special->second.second;
            }
            EXPECT_EQ(row.post(), result) << row.name;
            expected.insert(expected.end(), packets.begin(), packets.end());
        }
        std::vector<Decoded> decoded = finish();
        EXPECT_EQ(texts(decoded), expected);
    }
}

TEST_F(InputStreamTest, ChannelsAndDeliveryOfEachPacket)
{
    struct Case {
        const char* name;
        std::function<int()> post;
        int channel;
        int flags;
    };
    const Case cases[] = {
        {"key", [] { return postKeyEvent(0x41, KEY_ACTION_DOWN, 0); }, 2, INPUT_SEND_RELIABLE},
        {"button", [] { return postMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT); }, 3, INPUT_SEND_RELIABLE},
        {"motion", [] { return postMouseDelta(1, 1); }, 3, INPUT_SEND_RELIABLE},
        {"scroll", [] { return postScrollAmount(120); }, 3, INPUT_SEND_RELIABLE},
        {"touch down", [] { return postTouchInput(TOUCH_EVENT_DOWN, 1, 0, 0, 0, 0, 0, 0); }, 5, INPUT_SEND_RELIABLE},
        {"touch hover", [] { return postTouchInput(TOUCH_EVENT_HOVER, 1, 0, 0, 0, 0, 0, 0); }, 5,
         INPUT_SEND_UNRELIABLE},
        {"pen move, buttons unchanged", [] { return postPenInput(TOUCH_EVENT_MOVE, 1, 0, 0, 0, 0, 0, 0, 0, 0); },
         4, INPUT_SEND_UNRELIABLE},
        {"pen move, buttons changed", [] { return postPenInput(TOUCH_EVENT_MOVE, 1, 2, 0, 0, 0, 0, 0, 0, 0); }, 4,
         INPUT_SEND_RELIABLE},
        {"pad touch move", [] { return postGamepadTouch(3, TOUCH_EVENT_MOVE, 1, 0, 0, 0); }, 0x13,
         INPUT_SEND_UNRELIABLE},
        {"pad state", [] { return postGamepadState(9, 1, 0, 0, 0, 0, 0, 0, 0); }, 0x19, INPUT_SEND_RELIABLE},
        {"accelerometer", [] { return postGamepadMotion(2, MOTION_TYPE_ACCEL, 0, 0, 0); }, 0x22,
         INPUT_SEND_UNRELIABLE},
        {"gyroscope at rest", [] { return postGamepadMotion(2, MOTION_TYPE_GYRO, 0, 0, 0); }, 0x22,
         INPUT_SEND_RELIABLE},
        {"gyroscope turning", [] { return postGamepadMotion(4, MOTION_TYPE_GYRO, 0, 1, 0); }, 0x24,
         INPUT_SEND_UNRELIABLE},
        {"battery", [] { return postGamepadBattery(6, 1, 1); }, 0x16, INPUT_SEND_RELIABLE},
        {"text", [] { return postUtf8Text("x", 1); }, 6, INPUT_SEND_RELIABLE},
    };
    launch(kSS);
    for (const Case& c : cases) {
        size_t before = carriedCount();
        EXPECT_EQ(c.post(), 0) << c.name;
        // One at a time, so nothing merges.
        EXPECT_TRUE(waitForCarried(before + 1)) << c.name;
    }
    std::vector<Decoded> decoded = finish();
    ASSERT_EQ(decoded.size(), std::size(cases) + 1);
    EXPECT_EQ(decoded[0].text, "enable-haptics 1");
    EXPECT_EQ(decoded[0].channel, 0);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(decoded[i + 1].channel, cases[i].channel) << cases[i].name << ": " << decoded[i + 1].text;
        EXPECT_EQ(decoded[i + 1].flags, cases[i].flags) << cases[i].name;
    }
}

TEST_F(InputStreamTest, UnsequencedMotionWhenNegotiated)
{
    launch(kSS);
    negotiatedFeatures = NEGOTIATED_FEATURE_UNSEQUENCED_MOUSE;
    EXPECT_EQ(postMouseDelta(3, 4), 0);
    std::vector<Decoded> decoded = finish();
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].text, "move rel 3 4");
    EXPECT_EQ(decoded[1].flags, INPUT_SEND_UNSEQUENCED);
}

TEST_F(InputStreamTest, RelativeMotionAndScrollCoalesceWhileAPacketWaits)
{
    for (const Profile& profile : {kG5, kG7, kNV}) {
        SCOPED_TRACE(profile.name);
        SetUp();
        closeGate();
        launch(profile);
        std::thread poster;
        if (profile.name == std::string("G5")) {
            // No haptics packet to hold up: the idle stream sends this key
            // on the posting thread, which the gate then holds.
            poster = std::thread([] { EXPECT_EQ(postKeyEvent(1, KEY_ACTION_DOWN, 0), 0); });
        }
        EXPECT_TRUE(waitAtGate());   // held with the first packet
        EXPECT_EQ(postMouseDelta(20000, 1), 0);
        EXPECT_EQ(postMouseDelta(20000, 2), 0);
        EXPECT_EQ(postMouseDelta(0, 0), 0);
        EXPECT_EQ(postMousePosition(1, 2, 100, 100), 0);
        EXPECT_EQ(postMousePosition(30, 40, 640, 480), 0);
        // 7.1.409 and later (not Sunshine): whole notches only.
        EXPECT_EQ(postScrollAmount(40), 0);
        EXPECT_EQ(postScrollAmount(40), 0);
        EXPECT_EQ(postScrollAmount(40), 0);
        EXPECT_EQ(postScrollAmount(80), 0);
        EXPECT_EQ(postScrollAmount(-40), 0);
        EXPECT_EQ(postScrollAmount(-80), 0);
        EXPECT_EQ(postGamepadMotion(0, MOTION_TYPE_ACCEL, 1, 1, 1), 0);
        EXPECT_EQ(postGamepadMotion(0, MOTION_TYPE_ACCEL, 2, 3, 4), 0);
        openGate();
        if (poster.joinable()) {
            poster.join();
        }
        std::vector<Decoded> decoded = finish();
        std::vector<std::string> expected = {"move rel 32767 3", "move rel 7233 0", "move abs 30 40 ref 640 480"};
        if (profile.name == std::string("G5")) {
            expected.insert(expected.begin(), "key down code=0x0001 mods=0x00 flags=0x00");
            expected.insert(expected.end(), {"scroll 40", "scroll 40", "scroll 40", "scroll 80", "scroll -40",
                                             "scroll -80"});
        } else {
            expected.insert(expected.begin(), "enable-haptics 1");
            expected.insert(expected.end(), {"scroll 120", "scroll -120"});
        }
        expected.push_back("motion pad=0 type=1 x=2 y=3 z=4");
        std::vector<std::string> got = texts(decoded);
        EXPECT_EQ(got, expected);
        // The first part of a split motion tells the carrier more follows.
        for (const Decoded& d : decoded) {
            if (d.text == "move rel 32767 3") {
                EXPECT_TRUE(d.more);
            }
            if (d.text == "move rel 7233 0") {
                EXPECT_FALSE(d.more);
            }
        }
    }
}

TEST_F(InputStreamTest, WaitingGamepadStatesAndPenMovesMerge)
{
    closeGate();
    launch(kSS);
    ASSERT_TRUE(waitAtGate());
    // Same controller, mask and buttons: the newest axes win.
    EXPECT_EQ(postGamepadState(0, 1, 0x10001, 10, 0, 1, 1, 1, 1), 0);
    EXPECT_EQ(postGamepadState(0, 1, 0x10001, 20, 5, 2, 2, 2, 2), 0);
    // Other buttons, another controller: packets of their own.
    EXPECT_EQ(postGamepadState(0, 1, 0x1, 30, 0, 3, 3, 3, 3), 0);
    EXPECT_EQ(postGamepadState(1, 3, 0x1, 40, 0, 4, 4, 4, 4), 0);
    EXPECT_EQ(postGamepadState(1, 3, 0x1, 50, 0, 5, 5, 5, 5), 0);
    // Pen moves with the same buttons collapse into the last one; a press in
    // between, or other buttons, break the run.
    EXPECT_EQ(postPenInput(TOUCH_EVENT_MOVE, 1, 0, 0.25f, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(postPenInput(TOUCH_EVENT_MOVE, 1, 0, 0.5f, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(postPenInput(TOUCH_EVENT_DOWN, 1, 0, 0.75f, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(postPenInput(TOUCH_EVENT_MOVE, 1, 1, 1.0f, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(postPenInput(TOUCH_EVENT_MOVE, 1, 1, 1.5f, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(postPenInput(TOUCH_EVENT_MOVE, 1, 2, 2.0f, 0, 0, 0, 0, 0, 0), 0);
    openGate();
    std::vector<std::string> expected = {
        "enable-haptics 1",
        "pad pad=0 mask=0x1 buttons=0x10001 lt=20 rt=5 ls=2,2 rs=2,2",
        "pad pad=0 mask=0x1 buttons=0x1 lt=30 rt=0 ls=3,3 rs=3,3",
        "pad pad=1 mask=0x3 buttons=0x1 lt=50 rt=0 ls=5,5 rs=5,5",
        "pen type=3 tool=1 buttons=0x00 x=0.5 y=0 p=0 rot=0 tilt=0 major=0 minor=0",
        "pen type=1 tool=1 buttons=0x00 x=0.75 y=0 p=0 rot=0 tilt=0 major=0 minor=0",
        "pen type=3 tool=1 buttons=0x01 x=1.5 y=0 p=0 rot=0 tilt=0 major=0 minor=0",
        "pen type=3 tool=1 buttons=0x02 x=2 y=0 p=0 rot=0 tilt=0 major=0 minor=0",
    };
    EXPECT_EQ(texts(finish()), expected);
}

TEST_F(InputStreamTest, AnIdleStreamSendsOnThePostingThread)
{
    struct Case {
        const char* name;
        std::function<int()> post;
        bool onPostingThread;
    };
    // Those that must wait (paced motion, text) go to the send thread; they
    // come last, so that every earlier post finds the stream idle.
    const Case cases[] = {
        {"key", [] { return postKeyEvent(0x41, KEY_ACTION_DOWN, 0); }, true},
        {"button", [] { return postMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT); }, true},
        {"motion", [] { return postMouseDelta(3, 4); }, true},
        {"position", [] { return postMousePosition(5, 6, 100, 100); }, true},
        {"scroll", [] { return postScrollAmount(120); }, true},
        {"gamepad state", [] { return postGamepadState(0, 1, 0x10, 0, 0, 0, 0, 0, 0); }, true},
        {"gyroscope", [] { return postGamepadMotion(0, MOTION_TYPE_GYRO, 1, 0, 0); }, true},
        {"pen move", [] { return postPenInput(TOUCH_EVENT_MOVE, 1, 0, 0.5f, 0, 0, 0, 0, 0, 0); }, true},
        {"touch down", [] { return postTouchInput(TOUCH_EVENT_DOWN, 1, 0, 0, 0, 0, 0, 0); }, true},
        {"motion inside the pacing interval",
         [] {
             setMouseMovePacing(200);
             return postMouseDelta(7, 8);
         },
         false},
        {"text", [] { return postUtf8Text("t", 1); }, false},
    };
    launch(kG5);   // nothing queued at launch
    for (const Case& c : cases) {
        size_t before = carriedCount();
        EXPECT_EQ(c.post(), 0) << c.name;
        if (c.onPostingThread) {
            ASSERT_EQ(carriedCount(), before + 1) << c.name << ": not sent before the post returned";
        } else {
            ASSERT_TRUE(waitForCarried(before + 1)) << c.name;
        }
        std::lock_guard<std::mutex> lock(carrier.mutex);
        EXPECT_EQ(carrier.messages.back().thread == std::this_thread::get_id(), c.onPostingThread) << c.name;
    }
    std::vector<std::string> expected = {
        "key down code=0x0041 mods=0x00 flags=0x00",
        "button press 1",
        "move rel 3 4",
        "move abs 5 6 ref 100 100",
        "scroll 120",
        "pad pad=0 mask=0x1 buttons=0x10 lt=0 rt=0 ls=0,0 rs=0,0",
        "motion pad=0 type=2 x=1 y=0 z=0",
        "pen type=3 tool=1 buttons=0x00 x=0.5 y=0 p=0 rot=0 tilt=0 major=0 minor=0",
        "touch type=1 rot=0 id=1 x=0 y=0 p=0 major=0 minor=0",
        "move rel 7 8",
        "text \"t\"",
    };
    EXPECT_EQ(texts(finish()), expected);
}

TEST_F(InputStreamTest, EveryNotchOfOnePostLeavesWithoutAnotherPost)
{
    launch(kG7);   // whole notches only
    ASSERT_TRUE(waitForCarried(1));
    // Once the send thread has let go of the send lock after the haptics
    // packet, the stream is idle.
    lockMutex(&inputState.sendLock);
    unlockMutex(&inputState.sendLock);
    // The first notch goes out on this thread, the second behind it on the
    // send thread, which must be woken for it.
    EXPECT_EQ(postScrollAmount(-240), 0);
    EXPECT_TRUE(waitForCarried(3)) << "a notch waited for the halt";
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        ASSERT_GE(carrier.messages.size(), 2u);
        EXPECT_EQ(carrier.messages[1].thread, std::this_thread::get_id());
    }
    std::vector<std::string> expected = {"enable-haptics 1", "scroll -120", "scroll -120"};
    EXPECT_EQ(texts(finish()), expected);
}

TEST_F(InputStreamTest, PostsWhileAPostingThreadSendsQueueBehindItInOrder)
{
    closeGate();
    launch(kG5);
    // Idle: this key goes out on the helper's thread, which the gate holds
    // while it has the send.
    std::thread poster([] { EXPECT_EQ(postKeyEvent(0x30, KEY_ACTION_DOWN, 0), 0); });
    EXPECT_TRUE(waitAtGate());
    EXPECT_EQ(postKeyEvent(0x31, KEY_ACTION_DOWN, 0), 0);
    EXPECT_EQ(postMouseDelta(5, 5), 0);
    EXPECT_EQ(postMouseDelta(1, 1), 0);   // merged into the waiting motion
    EXPECT_EQ(postMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT), 0);
    EXPECT_EQ(postKeyEvent(0x32, KEY_ACTION_DOWN, 0), 0);
    openGate();
    poster.join();
    EXPECT_EQ(postKeyEvent(0x33, KEY_ACTION_DOWN, 0), 0);
    std::vector<std::string> expected = {
        "key down code=0x0030 mods=0x00 flags=0x00", "key down code=0x0031 mods=0x00 flags=0x00",
        "move rel 6 6",                              "button press 1",
        "key down code=0x0032 mods=0x00 flags=0x00", "key down code=0x0033 mods=0x00 flags=0x00",
    };
    EXPECT_EQ(texts(finish()), expected);
}

TEST_F(InputStreamTest, TheSendThreadTakesNothingWhileAnotherThreadSends)
{
    launch(kG5);
    // Held as a post sending on its own thread holds it.
    lockMutex(&inputState.sendLock);
    EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), 0);
    EXPECT_EQ(postKeyEvent(0x42, KEY_ACTION_DOWN, 0), 0);
    // The send thread was woken for the first key; taking it now would let
    // a post that finds the queue empty overtake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(blockingQueueSize(&inputState.inputQueue), 2);
    unlockMutex(&inputState.sendLock);
    EXPECT_EQ(postKeyEvent(0x43, KEY_ACTION_DOWN, 0), 0);
    std::vector<std::string> expected = {"key down code=0x0041 mods=0x00 flags=0x00",
                                         "key down code=0x0042 mods=0x00 flags=0x00",
                                         "key down code=0x0043 mods=0x00 flags=0x00"};
    EXPECT_EQ(texts(finish()), expected);
}

TEST_F(InputStreamTest, ConcurrentPostersKeepEachThreadsOrderAndAllMotion)
{
    // CBC chained across packets: the receiver decodes everything only when
    // the packets were encrypted one at a time in the order they were sent.
    launch(kG5);
    const int keys = 60;
    const int moves = 100;
    std::atomic<int> ready{0};
    auto startTogether = [&ready] {
        ready++;
        while (ready.load() < 3) {
            std::this_thread::yield();
        }
    };
    auto typist = [&](short code) {
        startTogether();
        for (int i = 0; i < keys; i++) {
            // The modifier byte numbers this thread's events.
            EXPECT_EQ(postKeyEvent(code, (i & 1) ? KEY_ACTION_UP : KEY_ACTION_DOWN, (char)i), 0);
        }
    };
    std::thread a(typist, (short)0x41);
    std::thread b(typist, (short)0x42);
    std::thread mouse([&] {
        startTogether();
        for (int i = 0; i < moves; i++) {
            EXPECT_EQ(postMouseDelta(1, 2), 0);
        }
    });
    a.join();
    b.join();
    mouse.join();
    std::vector<std::string> got = texts(finish());

    std::map<std::string, std::vector<std::string>> byKey;
    int dx = 0, dy = 0;
    for (const std::string& text : got) {
        int x, y;
        if (sscanf(text.c_str(), "move rel %d %d", &x, &y) == 2) {
            dx += x;
            dy += y;
        } else if (text.rfind("key ", 0) == 0) {
            byKey[text.substr(text.find("code="), 11)].push_back(text);
        }
    }
    EXPECT_EQ(dx, moves);
    EXPECT_EQ(dy, 2 * moves);
    for (const char* code : {"code=0x0041", "code=0x0042"}) {
        std::vector<std::string> expected;
        for (int i = 0; i < keys; i++) {
            char line[64];
            snprintf(line, sizeof(line), "key %s %s mods=0x%02x flags=0x00", (i & 1) ? "up" : "down", code, i);
            expected.push_back(line);
        }
        EXPECT_EQ(byKey[code], expected);
    }
}

TEST_F(InputStreamTest, HaltWaitsForASendOnAPostingThread)
{
    closeGate();
    launch(kG5);
    std::thread poster([] { EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), 0); });
    EXPECT_TRUE(waitAtGate());
    std::atomic<bool> halted{false};
    std::thread halter([&halted] {
        haltInputStream();
        halted = true;
    });
    // The send thread has nothing queued and ends at once; the halt must
    // still wait for the send in progress on the posting thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(halted.load()) << "the halt returned while a packet was being sent";
    openGate();
    poster.join();
    halter.join();
    std::vector<Decoded> decoded = finish();
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].text, "key down code=0x0041 mods=0x00 flags=0x00");
}

TEST_F(InputStreamTest, AClosedInputConnectionEndsTheStream)
{
    const char* ip = "127.0.14.31";
    parseAppVersion("3.0.1.0", hostVersionQuad);
    zeroStreamSettings(&streamSettings);
    int listener = listeningSocket(ip, 35043);
    ASSERT_GE(listener, 0);
    remoteAddress = addressOf(ip, 0, &remoteAddressLength);
    prepareInputStream();
    ASSERT_EQ(launchInputStream(), 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Reset at once, so that the client's sends fail.
    linger hard = {1, 0};
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(accepted);
    for (int i = 0; i < 200 && !waitForStreamEnded(1, 10); i++) {
        postKeyEvent(0x41, (i & 1) ? KEY_ACTION_UP : KEY_ACTION_DOWN, 0);
    }
    EXPECT_TRUE(waitForStreamEnded(1, 5000));
    EXPECT_TRUE(waitForLogText("Input: send() failed: ", 0)) << recordedLogText();
    haltInputStream();
    releaseInputStream();
    close(listener);
}

TEST_F(InputStreamTest, TextIsSplitAtEveryCodePointLength)
{
    // 1, 2, 3 and 4-byte characters, then a byte no character starts with.
    const char text[] = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "b\x80" "c";
    launch(kNV);
    EXPECT_EQ(postUtf8Text(text, 6), 0);                    // a, é, €
    EXPECT_EQ(postUtf8Text(text + 6, 6), 0);                // 😀, b, then the stray byte
    EXPECT_EQ(postUtf8Text(text + 3, 2), 0);                // a 3-byte sequence cut short
    EXPECT_EQ(postUtf8Text("", 0), 0);
    std::vector<Decoded> decoded = finish();
    std::vector<std::string> expected = {"enable-haptics 1", "text \"a\"", "text \"\\u00e9\"",
                                         "text \"\\u20ac\"", "text \"\\ud83d\\ude00\"", "text \"b\""};
    EXPECT_EQ(texts(decoded), expected);
    std::vector<bool> more;
    for (size_t i = 1; i < decoded.size(); i++) {
        more.push_back(decoded[i].more);
    }
    // The last character of each text goes out at once.
    EXPECT_EQ(more, (std::vector<bool>{true, true, false, true, true}));
    EXPECT_TRUE(waitForLogText("Invalid unicode code point starting byte: 80\n", 0)) << recordedLogText();
    std::lock_guard<std::mutex> lock(carrier.mutex);
    EXPECT_GE(carrier.flushes, 4) << "the control channel is flushed before each text";
}

TEST_F(InputStreamTest, TextWaitsForReliableDataInTransit)
{
    launch(kNV);
    controlInputInTransit = true;
    EXPECT_EQ(postUtf8Text("z", 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        EXPECT_EQ(carrier.messages.size(), 1u) << "the text went out while data was in transit";
    }
    controlInputInTransit = false;
    std::vector<Decoded> decoded = finish();
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].text, "text \"z\"");
}

TEST_F(InputStreamTest, QueueBoundsKeepRoomForReleases)
{
    closeGate();
    launch(kSS);
    ASSERT_TRUE(waitAtGate());
    EXPECT_EQ(postMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT), 0);
    int queued = 1;
    int result;
    while ((result = postGamepadBattery(0, 1, (uint8_t)queued)) == 0) {
        queued++;
    }
    EXPECT_EQ(result, QUEUE_BOUND_EXCEEDED);
    EXPECT_EQ(queued, INPUT_QUEUE_BOUND - 1) << "the press holds a slot for its release";
    EXPECT_TRUE(waitForLogText("Input queue reached maximum size limit\n", 0));
    EXPECT_EQ(postMouseButton(BUTTON_ACTION_RELEASE, BUTTON_LEFT), 0);
    int keys = 0;
    while ((result = postKeyEvent((short)(0x10 + keys), KEY_ACTION_DOWN, 0)) == 0) {
        keys++;
    }
    EXPECT_EQ(result, QUEUE_BOUND_EXCEEDED);
    EXPECT_GT(keys, 0);
    EXPECT_LT(keys, INPUT_RESERVED_EXTRA_BOUND);
    EXPECT_TRUE(waitForLogText("Input queue reached maximum size limit (key or button)\n", 0));
    openGate();
    std::vector<Decoded> decoded = finish();
    ASSERT_EQ(decoded.size(), (size_t)(1 + queued + 1 + keys));
    EXPECT_EQ(decoded[queued + 1].text, "button release 1");
}

TEST_F(InputStreamTest, ResultsOutsideARunningStream)
{
    struct Case {
        const char* name;
        std::function<int()> post;
    };
    const Case cases[] = {
        {"key", [] { return postKeyEvent(0x41, KEY_ACTION_DOWN, 0); }},
        {"button", [] { return postMouseButton(BUTTON_ACTION_PRESS, 1); }},
        {"motion", [] { return postMouseDelta(1, 0); }},
        {"position", [] { return postMousePosition(1, 1, 2, 2); }},
        {"scroll", [] { return postScrollClicks(1); }},
        {"hscroll", [] { return postHScrollClicks(1); }},
        {"pad", [] { return postGamepadState(0, 1, 0, 0, 0, 0, 0, 0, 0); }},
        {"arrival", [] { return postGamepadArrival(0, 1, 1, 0, 0); }},
        {"battery", [] { return postGamepadBattery(0, 1, 1); }},
        {"motion", [] { return postGamepadMotion(0, 1, 0, 0, 0); }},
        {"pad touch", [] { return postGamepadTouch(0, 1, 0, 0, 0, 0); }},
        {"pen", [] { return postPenInput(1, 1, 0, 0, 0, 0, 0, 0, 0, 0); }},
        {"touch", [] { return postTouchInput(1, 0, 0, 0, 0, 0, 0, 0); }},
        {"text", [] { return postUtf8Text("a", 1); }},
    };
    parseAppVersion("7.1.431.-1", hostVersionQuad);
    prepareInputStream();
    for (const Case& c : cases) {
        EXPECT_EQ(c.post(), INPUT_ERROR_NOT_INITIALIZED) << "before launch: " << c.name;
    }
    releaseInputStream();

    launch(kSS);
    std::vector<Decoded> decoded = finish();
    for (const Case& c : cases) {
        EXPECT_EQ(c.post(), INPUT_ERROR_NOT_INITIALIZED) << "after halt: " << c.name;
    }
    EXPECT_EQ(decoded.size(), 1u);
}

TEST_F(InputStreamTest, HostsWithoutAFeatureGetNoPacket)
{
    struct Case {
        const char* name;
        std::function<int()> post;
    };
    const Case cases[] = {
        {"pen", [] { return postPenInput(1, 1, 0, 0, 0, 0, 0, 0, 0, 0); }},
        {"touch", [] { return postTouchInput(1, 0, 0, 0, 0, 0, 0, 0); }},
        {"pad touch", [] { return postGamepadTouch(0, 1, 0, 0, 0, 0); }},
        {"motion", [] { return postGamepadMotion(0, 1, 0, 0, 0); }},
    };
    launch(kSS);
    hostFeatureFlags = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.post(), INPUT_ERROR_UNSUPPORTED) << c.name;
    }
    EXPECT_EQ(postGamepadMotion(0, 0, 0, 0, 0), INPUT_ERROR_BAD_ARGUMENT) << "type checked first";
    EXPECT_EQ(finish().size(), 1u);
}

TEST_F(InputStreamTest, PacketsQueuedBeforeTheHaltAreStillSent)
{
    closeGate();
    launch(kNV);
    ASSERT_TRUE(waitAtGate());
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(postKeyEvent((short)(0x30 + i), KEY_ACTION_DOWN, 0), 0);
    }
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        openGate();
    });
    std::vector<Decoded> decoded = finish();
    opener.join();
    EXPECT_EQ(decoded.size(), 21u);
}

TEST_F(InputStreamTest, AFailedSendEndsTheConnection)
{
    launch(kG5);
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        carrier.result = -1;
    }
    EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), 0);
    EXPECT_TRUE(waitForStreamEnded(1, 5000));
    EXPECT_TRUE(waitForLogText("Input: sendInputPacketOnControlStream() failed: -1\n", 0)) << recordedLogText();
    // Nothing is sent after the failure; later posts are only queued.
    EXPECT_EQ(postKeyEvent(0x42, KEY_ACTION_DOWN, 0), 0);
    finish();
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        EXPECT_EQ(carrier.messages.size(), 1u);
    }
    std::vector<std::string> events = recordedEvents();
    EXPECT_EQ(events.back(), "ended -1");
}

TEST_F(InputStreamTest, OlderHostsNeedTheirInputPort)
{
    parseAppVersion("4.1.0.0", hostVersionQuad);
    remoteAddress = addressOf("127.0.14.30", 0, &remoteAddressLength);
    prepareInputStream();
    EXPECT_EQ(launchInputStream(), 10061) << "connection refused on port 35043";
    releaseInputStream();
    EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), INPUT_ERROR_NOT_INITIALIZED);
}

}   // namespace
