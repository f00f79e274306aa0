// The control stream's message handling without a network: product
// messages, termination reasons, HDR metadata, controller feedback and its
// coalescing, the encrypted framing's checks, key-frame requests queued by
// frame loss and the connection-quality window.

#include "connectionrecorder.h"
#include "controltestutil.h"
#include "core/connection.h"
#include "core/controlinternal.h"
#include "core/lifecycle.h"
#include "core/streamstages.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// A prepared (not launched) control stream for a host of `version`, with
// the recording listener.
class PreparedControl : public ::testing::Test {
protected:
    // Sets the globals that prepareControlStream reads: the host version parsed into a quad, the
    // negotiated feature bits, encryption on, and the recording listener wrapped with feedback
    // recorders. Loops over cases call releaseControlStream before the next prepare.
    void prepare(const char* version, unsigned int features = 0)
    {
        parseAppVersion(version, hostVersionQuad);
        negotiatedFeatures = features;
        encryptionEnabled = 0x1;
        listenerCallbacks = withFeedbackRecorders(recordingListener());
        prepareControlStream();
    }

    void TearDown() override
    {
        // Releasing the stream and restoring the real clock keeps one test's fake clock and stream
        // state out of the next test.
        releaseControlStream();
        setControlStreamClock(nullptr);
    }

    // Hands every queued feedback event to the listener, as "CtrlAsyncCb"
    // does when the stream halts.
    static void deliverQueued()
    {
        // Signalling a drain first lets the thread function, called here on the test's own thread,
        // hand over what is already queued and return instead of waiting for more.
        blockingQueueSignalDrain(&ctl.asyncQueue);
        ctrlAsyncCbThread(nullptr);
    }

    // Feeds one already-decrypted message to the handler. The tests expect true only when the
    // message ends the stream, with the end code stored in *code.
    static bool handle(const std::vector<uint8_t>& message, int* code = nullptr)
    {
        int ignored = 0;
        return handleControlMessage(message.data(), (int)message.size(), code != nullptr ? code : &ignored);
    }
};

// One row per message: the feature bits to negotiate, the raw message, the listener events
// expected and how far droppedMessages should rise.
struct ProductCase {
    const char* name;
    unsigned int features;
    std::vector<uint8_t> message;
    std::vector<std::string> events;   // what the listener hears
    uint32_t dropped;                  // counted as malformed
};

// Each message starts with a little-endian 16-bit type, and product fields follow big-endian. A
// message one byte short counts as malformed, while a missing feature bit means the message is
// ignored without being counted. The wrap cases check that a length such as 0xFFFFFFF8 or
// 0xFFFFFFFB, added to the header size, cannot wrap to a small sum that passes the length check.
std::vector<ProductCase> productCases()
{
    const std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8};
    return {
        {"bitrate acknowledgement", 0x04, Bytes().le16(0x5506).be32(15000).be32(80000).data, {"bitrate 15000 80000"}, 0},
        {"bitrate acknowledgement one byte short", 0x04, Bytes().le16(0x5506).be32(15000).be16(1).u8(0).data, {}, 1},
        {"bitrate acknowledgement without its feature", 0x08, Bytes().le16(0x5506).be32(1).be32(2).data, {}, 0},
        {"audio state active", 0x08, Bytes().le16(0x5507).u8(1).u8(9).u8(9).u8(9).data, {"audio 1"}, 0},
        {"audio state 2 is passed on as it stands", 0x08, Bytes().le16(0x5507).u8(2).u8(0).u8(0).u8(0).data,
         {"audio 2"}, 0},
        {"audio state without its further bytes", 0x08, Bytes().le16(0x5507).u8(1).u8(0).u8(0).data, {}, 1},
        {"audio reset", 0x08, Bytes().le16(0x550D).data, {"audioreset"}, 0},
        {"cursor state", 0x10, Bytes().le16(0x5508).be16(1).be16(0x203).be16(3).be16(0xFFFF).u8(7).u8(0).u8(0).u8(0).data,
         {"cursor 1 515 3 65535 7"}, 0},
        {"cursor state one byte short", 0x10, Bytes().le16(0x5508).be16(1).be16(2).be16(3).be16(4).u8(7).u8(0).u8(0).data,
         {}, 1},
        {"cursor shape with its image", 0x10,
         Bytes().le16(0x5509).u8(1).u8(2).be16(32).be16(16).be16(3).be16(4).be32(8).raw(image).data,
         {"shape 1 2 32 16 3 4 8 0102030405060708"}, 0},
        {"cursor shape without an image", 0x10,
         Bytes().le16(0x5509).u8(0).u8(0).be16(0).be16(0).be16(0).be16(0).be32(0).data, {"shape 0 0 0 0 0 0 0 "}, 0},
        {"cursor shape whose image length exceeds the bytes that follow", 0x10,
         Bytes().le16(0x5509).u8(1).u8(2).be16(32).be16(16).be16(3).be16(4).be32(9).raw(image).data, {}, 1},
        {"cursor shape whose image length would wrap a 32-bit sum", 0x10,
         Bytes().le16(0x5509).u8(1).u8(2).be16(32).be16(16).be16(3).be16(4).be32(0xFFFFFFF8u).raw(image).data, {}, 1},
        {"cursor shape with the largest image length", 0x10,
         Bytes().le16(0x5509).u8(1).u8(2).be16(32).be16(16).be16(3).be16(4).be32(0xFFFFFFFFu).data, {}, 1},
        {"cursor shape header one byte short", 0x10,
         Bytes().le16(0x5509).u8(1).u8(2).be16(32).be16(16).be16(3).be16(4).be16(0).u8(0).data, {}, 1},
        {"clipboard text", 0x40, Bytes().le16(0x550C).be32(5).text("hello").data, {"clipboard 5 hello"}, 0},
        {"clipboard of exactly six bytes with length 0", 0x40, Bytes().le16(0x550C).be32(0).data, {"clipboard 0 "}, 0},
        {"clipboard text shorter than its length", 0x40, Bytes().le16(0x550C).be32(6).text("hello").data, {}, 1},
        {"clipboard length that would wrap a 32-bit sum", 0x40, Bytes().le16(0x550C).be32(0xFFFFFFFBu).text("hello").data,
         {}, 1},
        {"clipboard length header cut short", 0x40, Bytes().le16(0x550C).be16(0).u8(0).data, {}, 1},
        {"clipboard without its feature", 0x04, Bytes().le16(0x550C).be32(5).text("hello").data, {}, 0},
    };
}

TEST_F(PreparedControl, ProductMessagesReachTheirSlotsOnlyWithTheirFeatureAndLength)
{
    for (const ProductCase& c : productCases()) {
        SCOPED_TRACE(c.name);
        prepare("7.1.431.-1", c.features);
        int code = 0;
        // Product messages never end the stream, whatever their content or feature bits.
        EXPECT_FALSE(handle(c.message, &code));
        EXPECT_EQ(feedbackEvents(), c.events);
        EXPECT_EQ(ctl.droppedMessages.load(), c.dropped);
        releaseControlStream();
    }
}

TEST_F(PreparedControl, EmptyProductSlotsDropTheirMessages)
{
    prepare("7.1.431.-1", 0xFF);
    // With these two callbacks cleared, their messages must produce no event and must not crash.
    listenerCallbacks.clipboardReceived = nullptr;
    listenerCallbacks.audioResetRequested = nullptr;
    EXPECT_FALSE(handle(Bytes().le16(0x550C).be32(1).text("x").data));
    EXPECT_FALSE(handle(Bytes().le16(0x550D).data));
    EXPECT_TRUE(feedbackEvents().empty());
}

TEST_F(PreparedControl, ProductSendersRefuseWhatTheyMustNotSend)
{
    // No connection exists: each refusal comes before any send.
    prepare("7.1.431.0", 0);
    EXPECT_EQ(sendBitrateRequest(1000, 0, 0, 0), -1);
    EXPECT_EQ(sendAbsoluteMouseMode(1), -1);
    EXPECT_EQ(sendClipboardData("x", 1), -1);
    releaseControlStream();

    prepare("7.1.431.0", 0x40);
    // With the clipboard feature on, a null pointer, a negative length and a large message of
    // 0xFFFC bytes are each refused before any send.
    std::string text(0xFFFC, 'a');
    EXPECT_EQ(sendClipboardData(nullptr, 1), -1);
    EXPECT_EQ(sendClipboardData(text.data(), -1), -1);
    EXPECT_EQ(sendLargeMessageAndForget(text.data(), 0xFFFC), -1);
}

struct TerminationCase {
    const char* name;
    const char* version;
    bool frameSeen;
    std::vector<uint8_t> message;
    int code;
    const char* logged;
};

std::vector<TerminationCase> terminationCases()
{
    const char* enc = "7.1.431.0";
    const char* plain = "7.1.430.0";
    // A graceful reason before any frame becomes TERM_HOST_ENDED_EARLY, and after a frame it
    // becomes 0. A 32-bit reason needs all four bytes. With fewer, the first two are read as a
    // little-endian 16-bit reason, so the five-byte message gives 0x42.
    return {
        {"16-bit graceful reason before the first frame", plain, false, Bytes().le16(0x0100).le16(0x0100).data,
         TERM_HOST_ENDED_EARLY, "Server notified termination reason: 0x0100"},
        {"16-bit graceful reason after a frame", plain, true, Bytes().le16(0x0100).le16(0x0100).data, 0, nullptr},
        {"16-bit other reason", plain, true, Bytes().le16(0x0100).le16(0x0203).data, 0x0203,
         "Server notified termination reason: 0x0203"},
        {"five bytes still carry a 16-bit reason", enc, true, Bytes().le16(0x0109).le16(0x0042).u8(0x99).data, 0x42,
         nullptr},
        {"32-bit graceful reason before the first frame", enc, false, Bytes().le16(0x0109).be32(0x80030023u).data,
         TERM_HOST_ENDED_EARLY, "Server notified termination reason: 0x80030023"},
        {"32-bit graceful reason after a frame", enc, true, Bytes().le16(0x0109).be32(0x80030023u).data, 0, nullptr},
        {"host error E9302", enc, true, Bytes().le16(0x0109).be32(0x800E9302u).data, TERM_HOST_REASON_E9302, nullptr},
        {"host error E9403", enc, false, Bytes().le16(0x0109).be32(0x800E9403u).data, TERM_HOST_REASON_E9403, nullptr},
        {"any other 32-bit reason as a signed code", enc, true, Bytes().le16(0x0109).be32(0x80004005u).data,
         (int)0x80004005u, "Server notified termination reason: 0x80004005"},
        {"a reason after extra bytes is read from the front", enc, true,
         Bytes().le16(0x0109).be32(0x800E9302u).u8(1).u8(2).data, TERM_HOST_REASON_E9302, nullptr},
        // A message cut short reads the missing reason bytes as zero.
        {"no reason bytes at all", enc, true, Bytes().le16(0x0109).data, 0, "reason: 0x0000"},
        {"one reason byte", enc, true, Bytes().le16(0x0109).u8(0x07).data, 7, "reason: 0x0007"},
    };
}

TEST_F(PreparedControl, TerminationReasonsBecomeEndCodes)
{
    for (const TerminationCase& c : terminationCases()) {
        SCOPED_TRACE(c.name);
        prepare(c.version);
        if (c.frameSeen) {
            // Marks frame 5 as seen, so a graceful reason counts as an ordinary end with code 0
            // rather than an early one.
            noteFrameSeen(5);
        }
        // 12345 is a sentinel that every case must overwrite.
        int code = 12345;
        EXPECT_TRUE(handle(c.message, &code));
        EXPECT_EQ(code, c.code);
        if (c.logged != nullptr) {
            EXPECT_NE(recordedLogText().find(c.logged), std::string::npos) << recordedLogText();
        }
        releaseControlStream();
    }
}

TEST_F(PreparedControl, TheOtherTablesTerminationTypeAndMissingRolesDoNotEndTheStream)
{
    prepare("7.1.431.0");
    // 0x0100 is the unencrypted table's termination.
    EXPECT_FALSE(handle(Bytes().le16(0x0100).le16(0x0100).data));
    releaseControlStream();
    // Generation 5 has no termination message; 0xFFFF never matches a
    // missing role.
    prepare("5.0.403.0");
    EXPECT_FALSE(handle(Bytes().le16(0x0100).le16(0x0100).data));
    EXPECT_FALSE(handle(Bytes().le16(0xFFFF).le16(0x0100).data));
    // Nothing is queued for the async callback thread either.
    EXPECT_EQ(blockingQueueSize(&ctl.asyncQueue), 0);
}

// Builds an HDR message from its type, the enabled byte and `values` little-endian 16-bit fields
// counting up from 1000. Thirteen fields fill every HOST_HDR_INFO member checked below.
std::vector<uint8_t> hdrMessage(uint8_t enabled, int values)
{
    Bytes bytes;
    bytes.le16(0x010e).u8(enabled);
    for (int i = 0; i < values; i++) {
        bytes.le16((uint16_t)(1000 + i));
    }
    return bytes.data;
}

TEST_F(PreparedControl, HdrMetadataIsKeptForSunshineProtocolHostsOnly)
{
    prepare("7.1.431.-1");
    EXPECT_FALSE(handle(hdrMessage(1, 13)));
    EXPECT_TRUE(hostHdrEnabled());
    HOST_HDR_INFO info;
    // The 0xAB filler shows which fields the copy writes.
    memset(&info, 0xAB, sizeof(info));
    ASSERT_TRUE(copyHostHdrInfo(&info));
    // Fields map in order: primaries [0][0] through [2][1] take 1000 to 1005, the white point
    // takes 1006 and 1007, and the luminance fields take 1008 to 1012.
    EXPECT_EQ(info.displayPrimaries[0][0], 1000);
    EXPECT_EQ(info.displayPrimaries[0][1], 1001);
    EXPECT_EQ(info.displayPrimaries[2][1], 1005);
    EXPECT_EQ(info.whitePoint[0], 1006);
    EXPECT_EQ(info.whitePoint[1], 1007);
    EXPECT_EQ(info.maxDisplayLuminance, 1008);
    EXPECT_EQ(info.minDisplayLuminance, 1009);
    EXPECT_EQ(info.maxContentLightLevel, 1010);
    EXPECT_EQ(info.maxFrameAverageLightLevel, 1011);
    EXPECT_EQ(info.maxFullFrameLuminance, 1012);

    // A short message zeroes what it does not carry.
    EXPECT_FALSE(handle(hdrMessage(1, 2)));
    ASSERT_TRUE(copyHostHdrInfo(&info));
    EXPECT_EQ(info.displayPrimaries[0][1], 1001);
    EXPECT_EQ(info.displayPrimaries[1][0], 0);
    EXPECT_EQ(info.maxFullFrameLuminance, 0);

    EXPECT_FALSE(handle(hdrMessage(0, 13)));
    EXPECT_FALSE(hostHdrEnabled());
    EXPECT_FALSE(copyHostHdrInfo(&info));
    releaseControlStream();

    // When the version's last part is 0 instead of -1, the enabled flag is still tracked.
    // copyHostHdrInfo, however, returns false and leaves the filler in place.
    prepare("7.1.431.0");
    EXPECT_FALSE(handle(hdrMessage(1, 13)));
    EXPECT_TRUE(hostHdrEnabled());
    memset(&info, 0xAB, sizeof(info));
    EXPECT_FALSE(copyHostHdrInfo(&info));
    EXPECT_EQ(info.maxFullFrameLuminance, 0xABAB);
}

// The expected list shows which queued events are merged. Adjacent rumbles for controller 1
// collapse to the newest, but the controller 2 rumble in between keeps the later controller 1
// rumble separate. Trigger rumble and LED pairs merge, while motion and adaptive-trigger pairs are
// both delivered. HDR states of 1, 0 and 1 arrive once, as the last one.
TEST_F(PreparedControl, ControllerFeedbackIsReadAndCoalescedPerController)
{
    prepare("7.1.431.-1");
    const std::vector<uint8_t> left = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<uint8_t> right = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    const std::vector<std::vector<uint8_t>> messages = {
        Bytes().le16(0x010b).le32(0).le16(1).le16(100).le16(200).data,
        Bytes().le16(0x010b).le32(0).le16(1).le16(101).le16(201).data,
        Bytes().le16(0x010b).le32(0).le16(1).le16(102).le16(202).data,   // the newest for controller 1
        Bytes().le16(0x010b).le32(0).le16(2).le16(300).le16(400).data,   // another controller ends the run
        Bytes().le16(0x010b).le32(0).le16(1).le16(103).le16(203).data,
        Bytes().le16(0x5500).le16(0).le16(7).le16(8).data,
        Bytes().le16(0x5500).le16(0).le16(9).le16(10).data,
        Bytes().le16(0x5501).le16(3).le16(250).u8(2).data,
        Bytes().le16(0x5501).le16(3).le16(500).u8(1).data,               // motion rates are never merged
        Bytes().le16(0x5502).le16(0).u8(255).u8(0).u8(10).data,
        Bytes().le16(0x5502).le16(0).u8(0).u8(255).u8(20).data,
        hdrMessage(1, 13),
        hdrMessage(0, 13),
        hdrMessage(1, 13),                                                // delivered once, as now
        Bytes().le16(0x5503).le16(4).u8(0x3).u8(0x21).u8(0x22).raw(left).raw(right).data,
        Bytes().le16(0x5503).le16(4).u8(0x1).u8(0x21).u8(0x22).raw(left).raw(right).data,
    };
    for (const std::vector<uint8_t>& message : messages) {
        EXPECT_FALSE(handle(message));
    }
    deliverQueued();
    // The two 10-byte effect blocks, left then right, as one hex string.
    const std::string effect = "0102030405060708090a0b0c0d0e0f1011121314";
    EXPECT_EQ(feedbackEvents(), (std::vector<std::string>{
                                    "rumble 1 102 202",
                                    "rumble 2 300 400",
                                    "rumble 1 103 203",
                                    "trigger 0 9 10",
                                    "motion 3 2 250",
                                    "motion 3 1 500",
                                    "led 0 0 255 20",
                                    "hdr 1",
                                    "adaptive 4 3 33 34 " + effect,
                                    "adaptive 4 1 33 34 " + effect,
                                }));
}

// Missing trailing fields read as zero. The first message ends inside the four skipped bytes, so
// the controller and both motors are 0. The adaptive message carries two of its twenty effect
// bytes, and the other 18 read as zero, which is 36 hex digits.
TEST_F(PreparedControl, ShortFeedbackMessagesReadTheirMissingFieldsAsZero)
{
    prepare("7.1.431.-1");
    const std::vector<std::vector<uint8_t>> messages = {
        Bytes().le16(0x010b).le16(0x7777).data,                 // cut inside the skipped bytes
        Bytes().le16(0x010b).le32(0).le16(5).u8(0x10).data,     // cut inside the low motor
        Bytes().le16(0x5501).le16(6).data,
        Bytes().le16(0x5502).le16(8).u8(1).data,
        Bytes().le16(0x5503).le16(9).u8(1).u8(2).u8(3).u8(0xAA).u8(0xBB).data,
    };
    for (const std::vector<uint8_t>& message : messages) {
        EXPECT_FALSE(handle(message));
    }
    deliverQueued();
    EXPECT_EQ(feedbackEvents(), (std::vector<std::string>{
                                    "rumble 0 0 0",
                                    "rumble 5 0 0",
                                    "motion 6 0 0",
                                    "led 8 1 0 0",
                                    "adaptive 9 1 2 3 aabb" + std::string(36, '0'),
                                }));
}

// Sends one more event than CTRL_ASYNC_QUEUE_BOUND, each for a different controller so none merge.
// The last is refused and logged, and the earlier ones are kept. The last delivered belongs to
// controller 29, which ties the bound to 30.
TEST_F(PreparedControl, AFullFeedbackQueueDropsTheEventWithAMessage)
{
    prepare("7.1.431.-1");
    for (int i = 0; i < CTRL_ASYNC_QUEUE_BOUND + 1; i++) {
        handle(Bytes().le16(0x5501).le16((uint16_t)i).le16(60).u8(1).data);
    }
    EXPECT_EQ(blockingQueueSize(&ctl.asyncQueue), CTRL_ASYNC_QUEUE_BOUND);
    EXPECT_NE(recordedLogText().find("Failed to queue async callback: 2"), std::string::npos);
    deliverQueued();
    EXPECT_EQ(feedbackEvents().size(), (size_t)CTRL_ASYNC_QUEUE_BOUND);
    EXPECT_EQ(feedbackEvents().back(), "motion 29 1 60");
}

struct DatagramCase {
    const char* name;
    std::vector<uint8_t> datagram;
    const char* logged;
};

TEST_F(PreparedControl, MalformedDatagramsAreDroppedAndCounted)
{
    // Twenty filler bytes after the 8-byte encrypted header make a 28-byte datagram. Its length
    // field counts the bytes after the first four, so 24 fits exactly, while 23 and 25 probe each
    // side, and 25 needs 29 bytes.
    std::vector<uint8_t> tagAndBody(16 + 4, 0x5A);
    const std::vector<DatagramCase> cases = {
        {"one byte", {0x01}, "Discarding runt control packet: 1 < 2"},
        {"plain header type on the encrypted stream", Bytes().le16(0x0109).le16(0x0100).data,
         "Discarding unencrypted packet on encrypted control stream: 0109"},
        {"encrypted header cut short", Bytes().le16(1).le16(24).u8(0).data,
         "Discarding runt encrypted control packet: 5 < 8"},
        {"length field below the framing", Bytes().le16(1).le16(23).le32(0).raw(tagAndBody).data,
         "Received runt packet (23). Unable to decrypt."},
        {"length field beyond the datagram", Bytes().le16(1).le16(25).le32(0).raw(tagAndBody).data,
         "Length exceeds packet boundary (needed 29, got 28)"},
        {"wrong tag", Bytes().le16(1).le16(24).le32(0).raw(tagAndBody).data, "Failed to decrypt control packet of size 28"},
    };
    prepare("7.1.431.0");
    uint32_t dropped = 0;
    for (const DatagramCase& c : cases) {
        SCOPED_TRACE(c.name);
        int code = 0;
        EXPECT_FALSE(handleControlDatagram(c.datagram.data(), (int)c.datagram.size(), &code));
        // Each malformed datagram raises droppedMessages by exactly one.
        EXPECT_EQ(ctl.droppedMessages.load(), ++dropped);
        EXPECT_NE(recordedLogText().find(c.logged), std::string::npos) << recordedLogText();
    }
    EXPECT_TRUE(feedbackEvents().empty());
}

// With host, codec and decoder all supporting invalidation, each frame-loss report queues one
// range up to CTRL_RFI_QUEUE_BOUND. One report more clears the queue and signals idrEvent instead.
TEST_F(PreparedControl, FrameLossBecomesInvalidationRangesOrAKeyFrameRequest)
{
    hostSupportsRfi = true;
    negotiatedVideoFormat = VFMT_HEVC;
    videoCallbacks.capabilities = CAPABILITY_RFI_HEVC;
    prepare("7.1.431.0");
    ASSERT_TRUE(referenceFrameInvalidationEnabled());
    for (uint32_t i = 0; i < CTRL_RFI_QUEUE_BOUND; i++) {
        reportFrameLoss(10 * i, 10 * i + 3);
    }
    EXPECT_EQ(blockingQueueSize(&ctl.rfiQueue), CTRL_RFI_QUEUE_BOUND);
    EXPECT_FALSE(ctl.idrEvent.signalled);

    // The 21st range: every range goes, a key frame is asked for instead.
    reportFrameLoss(500, 501);
    EXPECT_EQ(blockingQueueSize(&ctl.rfiQueue), 0);
    EXPECT_TRUE(ctl.idrEvent.signalled);
    EXPECT_NE(recordedLogText().find("RFI range list reached maximum size limit"), std::string::npos);

    clearEvent(&ctl.idrEvent);
    reportFrameLoss(600, 601);
    // An explicit key-frame request also discards the range queued by the report just before it.
    askHostForIdr();
    EXPECT_EQ(blockingQueueSize(&ctl.rfiQueue), 0);
    EXPECT_TRUE(ctl.idrEvent.signalled);
    releaseControlStream();

    // A decoder without invalidation for the codec: straight to a key frame.
    videoCallbacks.capabilities = CAPABILITY_RFI_H264;
    prepare("7.1.431.0");
    EXPECT_FALSE(referenceFrameInvalidationEnabled());
    reportFrameLoss(10, 12);
    EXPECT_EQ(blockingQueueSize(&ctl.rfiQueue), 0);
    EXPECT_TRUE(ctl.idrEvent.signalled);
    hostSupportsRfi = false;
    videoCallbacks.capabilities = 0;
}

// Each codec family needs its own capability bit. HEVC 10-bit counts as HEVC and AV1 4:4:4 as AV1,
// while format 0 is unsupported even with every bit set.
TEST(ControlRfiSupport, TheDecoderNeedsInvalidationForTheNegotiatedCodecFamily)
{
    struct Row {
        int format;
        int capabilities;
        bool supported;
    };
    const Row rows[] = {
        {VFMT_H264, CAPABILITY_RFI_H264, true},       {VFMT_H264, CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1, false},
        {VFMT_HEVC_10BIT, CAPABILITY_RFI_HEVC, true}, {VFMT_HEVC, CAPABILITY_RFI_H264, false},
        {VFMT_AV1_444, CAPABILITY_RFI_AV1, true},     {VFMT_AV1, CAPABILITY_RFI_HEVC, false},
        {0, 0xFF, false},
    };
    for (const Row& row : rows) {
        negotiatedVideoFormat = row.format;
        videoCallbacks.capabilities = row.capabilities;
        EXPECT_EQ(decoderSupportsRfi(), row.supported) << std::hex << row.format << " " << row.capabilities;
    }
    videoCallbacks.capabilities = 0;
    negotiatedVideoFormat = 0;
}

// The control stream reads this clock after setControlStreamClock(fakeClock). The tests set it by
// hand, with 3000 per three-second window.
uint64_t fakeNow;
uint64_t fakeClock()
{
    return fakeNow;
}

struct QualityCase {
    const char* name;
    std::vector<int> windowLosses;
    std::string changes;   // at the end of each window: '-' none, 'P' poor, 'G' good
};

// The cases show that one window at 30 % loss or more, or two windows in a row at 15 % or more,
// reports poor. After that, a window at 5 % or less reports good, and 6 % does not.
TEST_F(PreparedControl, LinkQualityFollowsTheLossOfThreeSecondWindows)
{
    const std::vector<QualityCase> cases = {
        {"30 % at once", {30}, "-P"},
        {"29 % alone is not enough", {29}, "--"},
        {"20 % then 16 %", {20, 16}, "--P"},
        {"15 % twice", {15, 15}, "--P"},
        {"16 %, 14 %, 16 %", {16, 14, 16}, "----"},
        {"14 % in every window", {14, 14, 14, 14}, "-----"},
        {"back to good at 5 %", {30, 5}, "-PG"},
        {"not back at 6 %", {30, 6, 6}, "-P--"},
        {"poor again after recovering", {30, 0, 40}, "-PGP"},
    };
    setControlStreamClock(fakeClock);
    for (const QualityCase& c : cases) {
        SCOPED_TRACE(c.name);
        prepare("7.1.431.0");
        fakeNow = 1000;
        uint32_t frame = 1;
        noteFrameSeen(frame);
        noteCompleteFrame(frame);
        // Frames of the first 3 s after the first one never count, however
        // many are lost.
        fakeNow += 1000;
        noteFrameSeen(frame += 50);
        fakeNow += 1999;
        noteFrameSeen(++frame);

        // The first mark is the start of the first window, where the frames
        // before it must not count.
        std::string changes;
        // Each window: 100 frames, of which (100 - loss) complete; the first
        // frame of the next window closes it.
        fakeNow = 1000 + 3000;
        for (size_t w = 0; w <= c.windowLosses.size(); w++) {
            size_t before = feedbackEvents().size();
            noteFrameSeen(++frame);
            size_t after = feedbackEvents().size();
            // The frame that opens a window closes the previous one, so each character records the
            // result of the window just ended, and the first character covers the lead-in.
            changes += after == before ? '-' : feedbackEvents().back() == "quality 1" ? 'P' : 'G';
            if (w == c.windowLosses.size()) {
                break;
            }
            // Counts complete frames per window: the opener counts as one, and i from 1 to good-1
            // adds the rest, so 30 % loss gives 70 complete frames out of 100.
            int good = 100 - c.windowLosses[w];
            if (good > 0) {
                noteCompleteFrame(frame);
            }
            for (int i = 1; i < 100; i++) {
                noteFrameSeen(++frame);
                if (i < good) {
                    noteCompleteFrame(frame);
                }
            }
            fakeNow += 3000;
        }
        EXPECT_EQ(changes, c.changes);
        releaseControlStream();
    }
}

}

namespace {

// One receive-wait scenario, with every time measured back from serviceTime and the expected wait
// in the same units.
struct WaitCase {
    const char* name;
    bool reliableInFlight;
    int32_t untilRetransmission;   // nextTimeout - now
    uint32_t sinceSend;
    uint32_t sinceReceive;
    uint32_t wait;
};

// The expected waits show two rules. With a command in flight, the wait runs to the retransmission
// time plus 1, capped at 100. With none, it runs to the next ping, measured from the last send, so
// 470 since the send gives 30, which ties the ping interval to 500.
TEST(ControlReceiveWait, SleepsUntilTheNextRetransmissionOrPingWithoutSpinning)
{
    const std::vector<WaitCase> cases = {
        // The fault this guards against: idle past the ping interval with a
        // command in flight gave a wait of 0 until it was acknowledged.
        {"in flight, idle past the ping interval", true, 40, 700, 800, 41},
        {"in flight, retransmission far off", true, 5000, 700, 800, 100},
        {"in flight, retransmission due now", true, 0, 10, 10, 1},
        {"nothing in flight, ping due in 30 ms", false, -5000, 470, 600, 30},
        {"nothing in flight, ping overdue", false, -5000, 600, 700, 0},
        {"nothing in flight, a stale retransmission time does not count", false, -5000, 480, 490, 20},
        {"nothing in flight, nothing sent or received yet", false, -5000, 0, 0, 100},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        RudpHost host;
        memset(&host, 0, sizeof(host));
        RudpPeer peer;
        memset(&peer, 0, sizeof(peer));
        // The list is cleared after the memset, so the optional insert starts from an empty list.
        rudpListClear(&peer.sentReliableCommands);
        RudpListNode command;
        if (c.reliableInFlight) {
            rudpListInsert(rudpListEnd(&peer.sentReliableCommands), &command);
        }
        host.serviceTime = 1000000;
        peer.pingInterval = RUDP_PEER_PING_INTERVAL;
        peer.nextTimeout = host.serviceTime + (uint32_t)c.untilRetransmission;
        // sinceSend 0 leaves both times at zero, which is the case where nothing has been sent or
        // received yet.
        if (c.sinceSend != 0) {
            peer.lastSendTime = host.serviceTime - c.sinceSend;
            peer.lastReceiveTime = host.serviceTime - c.sinceReceive;
        }
        // controlReceiveWait reads the global ctl's host and peer. Both are reset afterwards
        // because they point at locals of this loop.
        ctl.host = &host;
        ctl.peer = &peer;
        EXPECT_EQ(controlReceiveWait(), c.wait);
        ctl.host = nullptr;
        ctl.peer = nullptr;
    }
}

}
