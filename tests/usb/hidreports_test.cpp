// The report interface as the remote PC sees it: calls through the HID report
// interface, read back as interrupt replies by the independent test client.
// Keyboard reports are queued once per distinct state; mouse motion gathers
// until a poll; both queues are bounded with their own overflow rules.

#include "usbipfixture.h"

#include <QSignalSpy>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the virtual USB/IP server's keyboard and mouse input calls and reads what the fixture's
// client receives, as interrupt replies and as control replies, checking the bytes as spaced hex
// text. The keyboard side keeps an 8-byte boot-style report (modifiers, a reserved byte, six key
// slots) and queues a new report only when that state changes, with a bound of 128 waiting
// reports. The mouse side keeps a 6-byte report (buttons, 16-bit little-endian x and y, an 8-bit
// wheel), gathers motion until a poll and saturates each field. Attaching, closing a connection
// and a SET_CONFIGURATION each reset part of this state.
QString kb(const char* keys)
{
    return QString::fromLatin1(keys);
}

// One parameterised keyboard case: the calls made on the server after the import's report is
// drained, and the reports they must queue.
struct KeyboardCase {
    const char* name;
    std::function<void(VirtualUsbIpServer&)> calls;
    QStringList reports; // what the next keyboard submits receive, oldest first
};

// gtest uses this overload to print a case by its name rather than by its bytes.
void PrintTo(const KeyboardCase& c, std::ostream* out)
{
    *out << c.name;
}

class KeyboardReports : public UsbIpFixture, public ::testing::WithParamInterface<KeyboardCase> {};

TEST_P(KeyboardReports, QueueEachDistinctStateOnce)
{
    attach("kbd", "1-1");
    // Draining this first means the case's expected list starts with the reports of its own calls.
    ASSERT_EQ(hexList(drainKeyboard("kbd")), QStringList({kb("00 00 00 00 00 00 00 00")})); // the import's report
    GetParam().calls(*server);
    EXPECT_EQ(hexList(drainKeyboard("kbd")), GetParam().reports);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, KeyboardReports,
    ::testing::Values(
        KeyboardCase {"PressingAHeldKeyQueuesNothing",
                      [](VirtualUsbIpServer& s) {
                          // A second press of a held key and a press of usage 0x00 leave the state
                          // unchanged, so only one report is queued.
                          s.setKeyPressed(0x04);
                          s.setKeyPressed(0x04);
                          s.setKeyPressed(0x00);
                      },
                      {kb("00 00 04 00 00 00 00 00")}},
        KeyboardCase {"ASeventhKeyWaitsForAFreeSlot",
                      [](VirtualUsbIpServer& s) {
                          // Usages 0x04 to 0x09 fill the six slots one by one, queuing six
                          // reports.
                          for (quint8 usage = 0x04; usage <= 0x09; usage++) {
                              s.setKeyPressed(usage);
                          }
                          s.setKeyPressed(0x0A); // no slot free: nothing changes
                          // Releasing 0x05 shifts the later keys left (04 06 07 08 09 00), which
                          // frees the last slot for 0x0A.
                          s.setKeyReleased(0x05);
                          s.setKeyPressed(0x0A);
                      },
                      {kb("00 00 04 00 00 00 00 00"), kb("00 00 04 05 00 00 00 00"), kb("00 00 04 05 06 00 00 00"),
                       kb("00 00 04 05 06 07 00 00"), kb("00 00 04 05 06 07 08 00"), kb("00 00 04 05 06 07 08 09"),
                       kb("00 00 04 06 07 08 09 00"), kb("00 00 04 06 07 08 09 0a")}},
        KeyboardCase {"ReleaseClosesTheGap",
                      [](VirtualUsbIpServer& s) {
                          // A whole report with four keys queues one report; the repeated release
                          // of 0x06 and the release of 0x00 change nothing and queue nothing.
                          s.sendKeyboardReport(0, "\x04\x05\x06\x07", 4);
                          s.setKeyReleased(0x06);
                          s.setKeyReleased(0x06);
                          s.setKeyReleased(0x00);
                      },
                      {kb("00 00 04 05 06 07 00 00"), kb("00 00 04 05 07 00 00 00")}},
        KeyboardCase {"ModifiersQueueOnlyWhenTheyChange",
                      [](VirtualUsbIpServer& s) {
                          // 0x02 fills the modifier byte; repeating the same value is not a new
                          // state.
                          s.setModifiers(0x02);
                          s.setModifiers(0x02);
                          s.setKeyPressed(0x90); // LANG1
                          // Clearing the modifiers keeps the held key in its slot.
                          s.setModifiers(0x00);
                      },
                      {kb("02 00 00 00 00 00 00 00"), kb("02 00 90 00 00 00 00 00"), kb("00 00 90 00 00 00 00 00")}},
        KeyboardCase {"WholeReportsKeepSixKeysAndReleaseAll",
                      [](VirtualUsbIpServer& s) {
                          // Only the first six of the ten usages are kept, so the second report
                          // equals the current state and queues nothing.
                          s.sendKeyboardReport(0x11, "\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d", 10);
                          s.sendKeyboardReport(0x11, "\x04\x05\x06\x07\x08\x09", 6);
                          // An empty report releases all keys and modifiers; the repeat queues
                          // nothing.
                          s.sendKeyboardReport(0, nullptr, 0);
                          s.sendKeyboardReport(0, nullptr, 0);
                      },
                      {kb("11 00 04 05 06 07 08 09"), kb("00 00 00 00 00 00 00 00")}}),
    [](const ::testing::TestParamInfo<KeyboardCase>& info) { return std::string(info.param.name); });

using KeyboardQueue = UsbIpFixture;

TEST_F(KeyboardQueue, OverflowReplacesTheNewestWaitingReport)
{
    attach("kbd", "1-1");
    drainKeyboard("kbd");
    // 130 distinct states: usages 1..130 alone in slot 0.
    for (int usage = 1; usage <= 130; usage++) {
        // Passes the int's first byte, which holds the usage on a little-endian host.
        server->sendKeyboardReport(0, reinterpret_cast<const char*>(&usage), 1);
    }
    const QList<QByteArray> reports = drainKeyboard("kbd");
    // Usages 1 to 127 fill the first 127 places; 128, 129 and 130 each replace the newest waiting
    // report in turn, so 130, the last state, is the one that remains.
    ASSERT_EQ(reports.size(), 128);
    for (int i = 0; i < 127; i++) {
        EXPECT_EQ(quint8(reports[i][2]), i + 1) << i;
    }
    EXPECT_EQ(quint8(reports[127][2]), 130);
}

TEST_F(KeyboardQueue, ParkedSubmitsTakeReportsOldestFirst)
{
    attach("kbd", "1-1");
    drainKeyboard("kbd");
    // Two submits (seqnums 100 and 101) are parked with nothing queued, so neither gets a reply
    // yet.
    client->interruptIn("kbd", 100);
    client->interruptIn("kbd", 101);
    EXPECT_TRUE(client->silent("kbd", 100));
    // Three reports in a row from the caller: two parked submits take the
    // first two, the third waits for the next submit.
    server->setKeyPressed(0x04);
    server->setKeyPressed(0x05);
    server->setKeyPressed(0x06);
    // Each parked submit gets a report at the moment it is queued: 04 alone, then 04 05; the third
    // state (04 05 06) stays queued.
    QJsonObject first = client->recv("kbd");
    QJsonObject second = client->recv("kbd");
    EXPECT_EQ(first.value("seqnum").toInt(), 100);
    EXPECT_EQ(first.value("data").toString(), "0000040000000000");
    EXPECT_EQ(second.value("seqnum").toInt(), 101);
    EXPECT_EQ(second.value("data").toString(), "0000040500000000");
    EXPECT_TRUE(client->silent("kbd", 100));
    client->interruptIn("kbd", 102, 4); // a short buffer gets the report's first bytes
    QJsonObject third = client->recv("kbd");
    EXPECT_EQ(third.value("seqnum").toInt(), 102);
    // Eight report bytes cut to the four asked for.
    EXPECT_EQ(third.value("data").toString(), "00000405");
}

TEST_F(KeyboardQueue, CallsFromAnotherThreadReachAParkedSubmit)
{
    attach("kbd", "1-1");
    drainKeyboard("kbd");
    client->interruptIn("kbd", 200);
    EXPECT_TRUE(client->silent("kbd", 100));
    // 60 press-release pairs make 120 distinct states from a thread other than the one the client
    // is served on.
    std::thread input([this] {
        for (quint8 usage = 0x04; usage < 0x04 + 60; usage++) {
            server->setKeyPressed(usage);
            server->setKeyReleased(usage);
        }
    });
    QJsonObject reply = client->recv("kbd");
    input.join();
    EXPECT_EQ(reply.value("seqnum").toInt(), 200);
    EXPECT_EQ(reply.value("data").toString(), "0000040000000000");
    // The other 119 states wait in order; the last releases everything.
    const QList<QByteArray> rest = drainKeyboard("kbd");
    // 120 states minus the one the parked submit took: the release of 0x04 comes first, and the
    // release of the last usage ends the list; 119 fits under the 128 bound, so nothing is
    // replaced.
    ASSERT_EQ(rest.size(), 119);
    EXPECT_EQ(rest.first().toHex().toStdString(), "0000000000000000");
    EXPECT_EQ(rest[1].toHex().toStdString(), "0000050000000000");
    EXPECT_EQ(rest.last().toHex().toStdString(), "0000000000000000");
}

TEST_F(KeyboardQueue, ImportQueuesTheCurrentStateOnly)
{
    // Both presses happen before the import, so only the state they leave is queued, not the two
    // steps to it.
    server->setKeyPressed(0x04);
    server->setKeyPressed(0x05);
    attach("kbd", "1-1");
    EXPECT_EQ(hexList(drainKeyboard("kbd")), QStringList({kb("00 00 04 05 00 00 00 00")}));
}

TEST_F(KeyboardQueue, CleanupOfTheKeyboardsConnectionReleasesItsKeys)
{
    QSignalSpy detached(server.get(), &VirtualUsbIpServer::deviceDetached);
    attach("kbd", "1-1");
    server->setKeyPressed(0x04);
    // Closing the keyboard's connection detaches the device; a new import of bus id 1-1 must then
    // find no key held.
    client->call({{"cmd", "close"}, {"conn", "kbd"}});
    ASSERT_TRUE(waitFor([&] { return detached.count() == 1; }));
    attach("again", "1-1");
    EXPECT_EQ(hexList(drainKeyboard("again")), QStringList({kb("00 00 00 00 00 00 00 00")}));
}

TEST_F(KeyboardQueue, SetConfigurationOnTheMouseResetsTheKeyboardToo)
{
    attach("kbd", "1-1");
    attach("mouse", "1-2");
    drainKeyboard("kbd");
    server->setKeyPressed(0x04);
    server->setKeyPressed(0x05);
    server->setMouseButtons(1, true);
    // A standard SET_CONFIGURATION request (request type 0x00, request 0x09, value 1) sent to the
    // mouse.
    EXPECT_EQ(client->control("mouse", 1, 0x00, 0x09, 1, 0, 0).value("status").toInt(), 0);
    // The queued keyboard reports are dropped and the held keys released, so the next press yields
    // 06 alone.
    EXPECT_TRUE(drainKeyboard("kbd").isEmpty());
    server->setKeyPressed(0x06);
    EXPECT_EQ(hexList(drainKeyboard("kbd")), QStringList({kb("00 00 06 00 00 00 00 00")}));
    // The held mouse button is released by the same request, so one poll answers all zeros.
    EXPECT_EQ(hexList(pollMouse("mouse", 1)), QStringList({kb("00 00 00 00 00 00")}));
}

TEST_F(KeyboardQueue, GetReportAnswersTheCurrentState)
{
    attach("kbd", "1-1");
    server->sendKeyboardReport(0x01, "\x04", 1);
    // HID GET_REPORT (request type 0xA1, request 0x01, value 0x0100 for an input report) answers
    // the current state with modifiers 01 and key 04, truncated at 3 bytes in the second request.
    QJsonObject reply = client->control("kbd", 1, 0xA1, 0x01, 0x0100, 0, 8);
    EXPECT_EQ(reply.value("status").toInt(), 0);
    EXPECT_EQ(reply.value("data").toString(), "0100040000000000");
    reply = client->control("kbd", 2, 0xA1, 0x01, 0x0100, 0, 3);
    EXPECT_EQ(reply.value("data").toString(), "010004");
}

// One parameterised mouse case: the calls made after the import and the answers to that many polls
// in a row.
struct MouseCase {
    const char* name;
    std::function<void(VirtualUsbIpServer&)> calls;
    QStringList polls; // the answers to consecutive polls
};

void PrintTo(const MouseCase& c, std::ostream* out)
{
    *out << c.name;
}

class MouseReports : public UsbIpFixture, public ::testing::WithParamInterface<MouseCase> {};

TEST_P(MouseReports, AnswerEveryPoll)
{
    attach("mouse", "1-2");
    GetParam().calls(*server);
    // Polls exactly as many times as the case lists answers.
    EXPECT_EQ(hexList(pollMouse("mouse", int(GetParam().polls.size()))), GetParam().polls);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MouseReports,
    ::testing::Values(
        MouseCase {"NothingMovesZeroMotion", [](VirtualUsbIpServer&) {},
                   {kb("00 00 00 00 00 00"), kb("00 00 00 00 00 00")}},
        MouseCase {"MotionGathersUntilAPoll",
                   [](VirtualUsbIpServer& s) {
                       // x sums to 4, y to -303 (0xfed1 little-endian as d1 fe) and the wheel to
                       // 1, all in one poll; the next poll has nothing left.
                       s.sendMouseMotion(5, -3, 0);
                       s.sendMouseMotion(-1, -300, 1);
                   },
                   {kb("00 04 00 d1 fe 01"), kb("00 00 00 00 00 00")}},
        MouseCase {"MotionSaturates",
                   [](VirtualUsbIpServer& s) {
                       // x 60000 saturates to 0x7fff, y -60000 to 0x8000, and the wheel 200 to
                       // 0x7f.
                       s.sendMouseMotion(30000, -30000, 100);
                       s.sendMouseMotion(30000, -30000, 100);
                   },
                   {kb("00 ff 7f 00 80 7f")}},
        MouseCase {"WheelStaysAboveMinus128",
                   [](VirtualUsbIpServer& s) {
                       // A wheel of -200 stops at 0x81, that is -127.
                       s.sendMouseMotion(0, 0, -100);
                       s.sendMouseMotion(0, 0, -100);
                   },
                   {kb("00 00 00 00 00 81")}},
        MouseCase {"AButtonChangeSendsEarlierMotionFirst",
                   [](VirtualUsbIpServer& s) {
                       // The press first flushes the 5 of motion with the old buttons, then queues
                       // a button report; the second press queues nothing; an idle poll repeats
                       // the held buttons with zero motion.
                       s.sendMouseMotion(5, 0, 0);
                       s.setMouseButtons(1, true);
                       s.setMouseButtons(1, true); // held already
                       s.sendMouseMotion(0, 2, 0);
                   },
                   {kb("00 05 00 00 00 00"), kb("01 00 00 00 00 00"), kb("01 00 00 02 00 00"),
                    kb("01 00 00 00 00 00")}},
        MouseCase {"ReleaseWithNothingHeldKeepsMotion",
                   [](VirtualUsbIpServer& s) {
                       // With no button held the release queues nothing, so the motion comes
                       // alone.
                       s.sendMouseMotion(7, 0, 0);
                       s.releaseMouseButtons();
                   },
                   {kb("00 07 00 00 00 00"), kb("00 00 00 00 00 00")}},
        MouseCase {"ReleaseAllAfterMotion",
                   [](VirtualUsbIpServer& s) {
                       // Buttons 0x05, then the wheel of 3 with those buttons, then the release to
                       // zero; a fourth idle poll repeats zeros.
                       s.setMouseButtons(0x05, true);
                       s.sendMouseMotion(0, 0, 3);
                       s.releaseMouseButtons();
                   },
                   {kb("05 00 00 00 00 00"), kb("05 00 00 00 00 03"), kb("00 00 00 00 00 00"),
                    kb("00 00 00 00 00 00")}},
        MouseCase {"ClearingOneButtonKeepsTheOthers",
                   [](VirtualUsbIpServer& s) {
                       // Clearing 0x02 from 0x07 leaves 0x05, which an idle poll then repeats.
                       s.setMouseButtons(0x07, true);
                       s.setMouseButtons(0x02, false);
                   },
                   {kb("07 00 00 00 00 00"), kb("05 00 00 00 00 00"), kb("05 00 00 00 00 00")}}),
    [](const ::testing::TestParamInfo<MouseCase>& info) { return std::string(info.param.name); });

using MouseQueue = UsbIpFixture;

TEST_F(MouseQueue, OverflowMergesIntoTheNewestReport)
{
    attach("mouse", "1-2");
    // 201 changes, so that the latest buttons (pressed) differ from those
    // of the report the rest is merged into (released).
    for (int change = 0; change < 201; change++) {
        server->sendMouseMotion(1000, 0, 0);
        // Even changes press button 1 and odd ones release it, so change 200, the last, leaves it
        // pressed.
        server->setMouseButtons(1, change % 2 == 0);
    }
    const QList<QByteArray> polls = pollMouse("mouse", 129);
    ASSERT_EQ(polls.size(), 129);
    // 64 changes fill the queue with motion and button reports in turn.
    for (int i = 0; i < 127; i++) {
        const QByteArray expected =
            i % 2 == 0 ? MouseReport {quint8((i / 2) % 2), 1000, 0, 0}.toBytes()
                       : MouseReport {quint8((i / 2 + 1) % 2), 0, 0, 0}.toBytes();
        ASSERT_EQ(polls[i].toHex().toStdString(), expected.toHex().toStdString()) << i;
    }
    // The rest merged into the newest: the latest buttons and the saturated
    // sum of the motion.
    EXPECT_EQ(polls[127].toHex(' ').toStdString(), "01 ff 7f 00 00 00");
    // After the merged report nothing is pending, so the poll repeats the latest buttons with zero
    // motion.
    EXPECT_EQ(polls[128].toHex(' ').toStdString(), "01 00 00 00 00 00");
}

TEST_F(MouseQueue, ImportDropsQueuedReportsAndMotionButKeepsButtons)
{
    server->setMouseButtons(0x02, true);
    server->sendMouseMotion(10, 10, 0);
    server->setMouseButtons(0x01, true);
    server->sendMouseMotion(10, 10, 0);
    attach("mouse", "1-2");
    // Buttons 0x02 and 0x01 combine to 0x03; the earlier motion and reports are gone, so one poll
    // shows the buttons alone.
    EXPECT_EQ(hexList(pollMouse("mouse", 1)), QStringList({kb("03 00 00 00 00 00")}));
}

TEST_F(MouseQueue, GetReportDoesNotConsumeMotion)
{
    attach("mouse", "1-2");
    server->sendMouseMotion(5, 0, 0);
    // The control reply shows the pending 5 of motion, yet the following poll still receives it.
    QJsonObject reply = client->control("mouse", 1, 0xA1, 0x01, 0x0100, 0, 6);
    EXPECT_EQ(reply.value("status").toInt(), 0);
    EXPECT_EQ(reply.value("data").toString(), "000500000000");
    EXPECT_EQ(hexList(pollMouse("mouse", 1)), QStringList({kb("00 05 00 00 00 00")}));
}

TEST_F(MouseQueue, CleanupOfTheMousesConnectionReleasesItsButtons)
{
    QSignalSpy detached(server.get(), &VirtualUsbIpServer::deviceDetached);
    attach("mouse", "1-2");
    server->setMouseButtons(0x01, true);
    // Closing the mouse's connection detaches it; a new import of bus id 1-2 must find no button
    // held.
    client->call({{"cmd", "close"}, {"conn", "mouse"}});
    ASSERT_TRUE(waitFor([&] { return detached.count() == 1; }));
    attach("again", "1-2");
    EXPECT_EQ(hexList(pollMouse("again", 1)), QStringList({kb("00 00 00 00 00 00")}));
}

}
