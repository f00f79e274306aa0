// The input stream against the fake host's input receiver: the packets of
// every host generation, coalescing, text, queue bounds and the stream's end.
// (The threads a packet leaves on: test_inputstream_threads.cpp.)

#include "inputstreamfixture.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace inputstreamtest;

// One post call of the golden table: its result and the packets the fake
// host decodes, by default and per profile where they differ.
struct GoldenRow {
    // Label printed with a failing result.
    const char* name;
    // Each row's call runs once per profile, in table order.
    std::function<int()> post;
    int result;
    // Packet texts expected by default; empty where the call is refused.
    std::vector<std::string> packets;
    // Keyed by profile name; a match replaces both the expected result and the packet list for
    // that profile.
    std::map<std::string, std::pair<int, std::vector<std::string>>> overrides;
};

// Expected arrival packets for the gamepad arrival row, kPadZero1 by default and kPad3Zero for G3,
// both with no buttons or axis values set.
const char kPadZero1[] = "pad pad=1 mask=0x1 buttons=0x0 lt=0 rt=0 ls=0,0 rs=0,0";
const char kPad3Zero[] = "pad3 buttons=0x0 lt=0 rt=0 ls=0,0 rs=0,0";

// The rows are posted one after another on the same stream, so their order is also the order of
// the expected packets; the text row's two packets come before the key row that follows it.
std::vector<GoldenRow> goldenRows()
{
    // Rows expecting this result list no packets, since a refused call sends nothing.
    const int unsupported = INPUT_ERROR_UNSUPPORTED;
    // Rows may expect other values back than they post: the negative-buttons row posts controller
    // 18 with buttons 0x80000010 and expects pad=2, with buttons 0x10 everywhere except SS, which
    // keeps all the bits.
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

// Runs the whole golden table once per profile on a freshly launched stream and compares the
// complete decoded list, so missing, extra or reordered packets all fail.
TEST_F(InputStreamTest, GoldenPacketsOfEveryHostGeneration)
{
    // The older generations need their fixed port; the others are checked
    // even when another program holds it, and the test then counts as skipped.
    const std::string portTaken = olderHostsInputPortTaken();
    // Names of the TCP profiles passed over, for the skip message.
    std::string notChecked;
    for (const Profile& profile : kProfiles) {
        SCOPED_TRACE(profile.name);
        if (usesTcp(profile) && !portTaken.empty()) {
            notChecked += std::string(notChecked.empty() ? "" : ", ") + profile.name;
            continue;
        }
        // The profiles share one test body, so the fixture's SetUp is called again before each
        // launch; gtest itself calls it only once per test.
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
            // The post runs inside the assertion, so it happens even when the result mismatches,
            // and its packets are still expected.
            EXPECT_EQ(row.post(), result) << row.name;
            expected.insert(expected.end(), packets.begin(), packets.end());
        }
        // Comparing whole lists checks both the order and that no other packet arrived.
        std::vector<Decoded> decoded = finish();
        EXPECT_EQ(texts(decoded), expected);
    }
    if (!notChecked.empty()) {
        // Skipping only after the loop lets the other profiles run first; any failure they
        // recorded still fails the test.
        GTEST_SKIP() << "generations " << notChecked << " not checked: " << portTaken;
    }
}

// The table pairs cases that differ in one respect: a touch down is reliable but a hover is not, a
// pen move is reliable only when its buttons changed, and a gyroscope reading is reliable at rest
// but not while turning.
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
        // Taking the count first makes the wait cover exactly this post's packet.
        size_t before = carriedCount();
        EXPECT_EQ(c.post(), 0) << c.name;
        // One at a time, so nothing merges.
        EXPECT_TRUE(waitForCarried(before + 1)) << c.name;
    }
    std::vector<Decoded> decoded = finish();
    // One more than the cases: the haptics packet comes first, on channel 0.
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
    // Set only after launch; the post still sees it, and the motion is expected with the
    // unsequenced flag instead of a reliable one.
    negotiatedFeatures = NEGOTIATED_FEATURE_UNSEQUENCED_MOUSE;
    EXPECT_EQ(postMouseDelta(3, 4), 0);
    std::vector<Decoded> decoded = finish();
    // Entry 0 is the haptics packet kSS gets first.
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].text, "move rel 3 4");
    EXPECT_EQ(decoded[1].flags, INPUT_SEND_UNSEQUENCED);
}

TEST_F(InputStreamTest, RelativeMotionAndScrollCoalesceWhileAPacketWaits)
{
    for (const Profile& profile : {kG5, kG7, kNV}) {
        SCOPED_TRACE(profile.name);
        SetUp();
        // Closed before launch, so the first packet sent stops at the gate and every later post
        // waits in the queue.
        closeGate();
        launch(profile);
        std::thread poster;
        if (profile.name == std::string("G5")) {
            // No haptics packet to hold up: the idle stream sends this key
            // on the posting thread, which the gate then holds.
            poster = std::thread([] { EXPECT_EQ(postKeyEvent(1, KEY_ACTION_DOWN, 0), 0); });
        }
        EXPECT_TRUE(waitAtGate());   // held with the first packet
        // The two deltas add up to 40000 and 3; a packet carries at most 32767 per axis, so they
        // are expected as 32767, 3 followed by the remaining 7233, 0.
        EXPECT_EQ(postMouseDelta(20000, 1), 0);
        EXPECT_EQ(postMouseDelta(20000, 2), 0);
        // A zero delta adds nothing and yields no packet of its own.
        EXPECT_EQ(postMouseDelta(0, 0), 0);
        // Only the newest absolute position is expected, with its own reference size.
        EXPECT_EQ(postMousePosition(1, 2, 100, 100), 0);
        EXPECT_EQ(postMousePosition(30, 40, 640, 480), 0);
        // 7.1.409 and later (not Sunshine): whole notches only.
        EXPECT_EQ(postScrollAmount(40), 0);
        EXPECT_EQ(postScrollAmount(40), 0);
        EXPECT_EQ(postScrollAmount(40), 0);
        EXPECT_EQ(postScrollAmount(80), 0);
        EXPECT_EQ(postScrollAmount(-40), 0);
        EXPECT_EQ(postScrollAmount(-80), 0);
        // Of the two accelerometer readings only the later one, 2, 3, 4, is expected.
        EXPECT_EQ(postGamepadMotion(0, MOTION_TYPE_ACCEL, 1, 1, 1), 0);
        EXPECT_EQ(postGamepadMotion(0, MOTION_TYPE_ACCEL, 2, 3, 4), 0);
        openGate();
        // Joined only after the gate opens, since the posting thread stays held there until then.
        if (poster.joinable()) {
            poster.join();
        }
        std::vector<Decoded> decoded = finish();
        std::vector<std::string> expected = {"move rel 32767 3", "move rel 7233 0", "move abs 30 40 ref 640 480"};
        if (profile.name == std::string("G5")) {
            expected.insert(expected.begin(), "key down code=0x0001 mods=0x00 flags=0x00");
            // G5 keeps each of the six scroll amounts as its own packet; the other two profiles
            // are expected to send only 120 and then -120.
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
    // Held before launch, so the posts below queue up behind the haptics packet.
    closeGate();
    launch(kSS);
    ASSERT_TRUE(waitAtGate());
    // Same controller, mask and buttons: the newest axes win.
    EXPECT_EQ(postGamepadState(0, 1, 0x10001, 10, 0, 1, 1, 1, 1), 0);
    // Expected as one packet carrying this second post's lt 20, rt 5 and axes of 2.
    EXPECT_EQ(postGamepadState(0, 1, 0x10001, 20, 5, 2, 2, 2, 2), 0);
    // Other buttons, another controller: packets of their own.
    EXPECT_EQ(postGamepadState(0, 1, 0x1, 30, 0, 3, 3, 3, 3), 0);
    // Both posts for controller 1 are expected to merge into one with lt 50.
    EXPECT_EQ(postGamepadState(1, 3, 0x1, 40, 0, 4, 4, 4, 4), 0);
    EXPECT_EQ(postGamepadState(1, 3, 0x1, 50, 0, 5, 5, 5, 5), 0);
    // Pen moves with the same buttons collapse into the last one; a press in
    // between, or other buttons, break the run.
    EXPECT_EQ(postPenInput(TOUCH_EVENT_MOVE, 1, 0, 0.25f, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(postPenInput(TOUCH_EVENT_MOVE, 1, 0, 0.5f, 0, 0, 0, 0, 0, 0), 0);
    // The down splits the run: the 0.25 and 0.5 moves become one at 0.5, and the down keeps its
    // own packet at 0.75.
    EXPECT_EQ(postPenInput(TOUCH_EVENT_DOWN, 1, 0, 0.75f, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(postPenInput(TOUCH_EVENT_MOVE, 1, 1, 1.0f, 0, 0, 0, 0, 0, 0), 0);
    // Merges with the 1.0 move into one at 1.5; the move with buttons 2 after it stays alone.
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

TEST_F(InputStreamTest, AClosedInputConnectionEndsTheStream)
{
    // The older hosts' input port is fixed: an address of this process.
    const std::string address = processLoopbackAddress();
    const char* ip = address.c_str();
    const std::string portTaken = olderHostsInputPortTaken();
    if (!portTaken.empty()) {
        GTEST_SKIP() << portTaken;
    }
    // The listener on kOlderHostsInputPort receives the connection that launchInputStream opens
    // for this 3.x host version.
    parseAppVersion("3.0.1.0", hostVersionQuad);
    zeroStreamSettings(&streamSettings);
    int listener = listeningSocket(ip, kOlderHostsInputPort);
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
    // The reset is noticed only when a send fails, so keys keep going out, alternating down and
    // up, for at most 200 short waits until the end is reported.
    for (int i = 0; i < 200 && !waitForStreamEnded(1, 10); i++) {
        postKeyEvent(0x41, (i & 1) ? KEY_ACTION_UP : KEY_ACTION_DOWN, 0);
    }
    EXPECT_TRUE(waitForStreamEnded(1, 5000));
    EXPECT_TRUE(waitForLogText("Input: send() failed: ", 0)) << recordedLogText();
    // Halt and release still run after the stream ended on its own, before the listener is closed.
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
    // Starts at 1 to skip the haptics packet; the five flags belong to a, é, €, the emoji and b.
    std::vector<bool> more;
    for (size_t i = 1; i < decoded.size(); i++) {
        more.push_back(decoded[i].more);
    }
    // The last character of each text goes out at once.
    EXPECT_EQ(more, (std::vector<bool>{true, true, false, true, true}));
    // b keeps its more flag although the stray byte after it sends nothing; that byte is only
    // logged, and the cut-short sequence and the empty text add no packet either.
    EXPECT_TRUE(waitForLogText("Invalid unicode code point starting byte: 80\n", 0)) << recordedLogText();
    std::lock_guard<std::mutex> lock(carrier.mutex);
    EXPECT_GE(carrier.flushes, 4) << "the control channel is flushed before each text";
}

TEST_F(InputStreamTest, TextWaitsForReliableDataInTransit)
{
    launch(kNV);
    // While reliable data is marked in transit the text must wait; 150 ms later only the haptics
    // packet has been carried.
    controlInputInTransit = true;
    EXPECT_EQ(postUtf8Text("z", 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        EXPECT_EQ(carrier.messages.size(), 1u) << "the text went out while data was in transit";
    }
    // Clearing the flag lets the waiting text go out, so finish sees it second.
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
    // A held press: the queue keeps one slot back for its release, so one battery fewer fits.
    EXPECT_EQ(postMouseButton(BUTTON_ACTION_PRESS, BUTTON_LEFT), 0);
    // Counts the press plus each battery accepted.
    int queued = 1;
    int result;
    // Percentages vary with the count; the loop stops at the first refused post.
    while ((result = postGamepadBattery(0, 1, (uint8_t)queued)) == 0) {
        queued++;
    }
    EXPECT_EQ(result, QUEUE_BOUND_EXCEEDED);
    EXPECT_EQ(queued, INPUT_QUEUE_BOUND - 1) << "the press holds a slot for its release";
    EXPECT_TRUE(waitForLogText("Input queue reached maximum size limit\n", 0));
    // Accepted although batteries were already refused, taking the slot the press kept.
    EXPECT_EQ(postMouseButton(BUTTON_ACTION_RELEASE, BUTTON_LEFT), 0);
    int keys = 0;
    // Keys may use a further reserve, which the test expects to fill after at least one and fewer
    // than INPUT_RESERVED_EXTRA_BOUND keys.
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
    // Index 0 is haptics and 1 through queued hold the press and the batteries, so the release
    // sits right after them.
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
    // Prepared but not launched: every post is refused as not initialized.
    parseAppVersion("7.1.431.-1", hostVersionQuad);
    prepareInputStream();
    for (const Case& c : cases) {
        EXPECT_EQ(c.post(), INPUT_ERROR_NOT_INITIALIZED) << "before launch: " << c.name;
    }
    releaseInputStream();

    launch(kSS);
    std::vector<Decoded> decoded = finish();
    for (const Case& c : cases) {
        // After finish the same posts are refused again, and none of them adds a packet beyond the
        // haptics one.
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
    // Cleared after launch, so the pen, touch, pad touch and motion posts below find no host
    // support.
    hostFeatureFlags = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.post(), INPUT_ERROR_UNSUPPORTED) << c.name;
    }
    EXPECT_EQ(postGamepadMotion(0, 0, 0, 0, 0), INPUT_ERROR_BAD_ARGUMENT) << "type checked first";
    // Only the haptics packet: refused calls send nothing.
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
    // The gate opens while finish is already running, so finish must let the 20 queued keys drain
    // rather than drop them: 1 haptics packet plus 20 keys makes 21.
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
        // Every send through the carrier now reports -1.
        carrier.result = -1;
    }
    // The post still returns 0, since it only queues; the failure shows up on the sending side.
    EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), 0);
    EXPECT_TRUE(waitForStreamEnded(1, 5000));
    EXPECT_TRUE(waitForLogText("Input: sendInputPacketOnControlStream() failed: -1\n", 0)) << recordedLogText();
    // Nothing is sent after the failure; later posts are only queued.
    EXPECT_EQ(postKeyEvent(0x42, KEY_ACTION_DOWN, 0), 0);
    finish();
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        // Only one message reached the carrier despite the second post.
        EXPECT_EQ(carrier.messages.size(), 1u);
    }
    std::vector<std::string> events = recordedEvents();
    // The last event reported is the end, with the failing code.
    EXPECT_EQ(events.back(), "ended -1");
}

TEST_F(InputStreamTest, OlderHostsNeedTheirInputPort)
{
    // The port on this process's address, bound without listening and
    // without SO_REUSEADDR: no program can listen there while it is held,
    // so the connection is surely refused.
    const std::string address = processLoopbackAddress();
    socklen_t length;
    const sockaddr_storage held = addressOf(address.c_str(), kOlderHostsInputPort, &length);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // If the port cannot be bound, the test skips and names the current listeners on it.
    if (bind(fd, (const sockaddr*)&held, length) != 0) {
        close(fd);
        GTEST_SKIP() << "TCP port " << kOlderHostsInputPort << " on " << address
                     << " cannot be held: " << tcpListenersOf(kOlderHostsInputPort);
    }
    parseAppVersion("4.1.0.0", hostVersionQuad);
    remoteAddress = addressOf(address.c_str(), 0, &remoteAddressLength);
    prepareInputStream();
    // Launch is expected to fail; halt runs only if it succeeded, so that release and close still
    // clean up either way.
    const int launched = launchInputStream();
    if (launched == 0) {
        haltInputStream();
    }
    releaseInputStream();
    close(fd);
    EXPECT_EQ(launched, 10061) << "connection refused on port 35043";
    // After release, posting is refused as not initialized.
    EXPECT_EQ(postKeyEvent(0x41, KEY_ACTION_DOWN, 0), INPUT_ERROR_NOT_INITIALIZED);
}

}   // namespace
