/*
 * Checks the RTSP message code end to end. readRtspText turns a caller's text into an
 * RTSP_MESSAGE, writeRtspText turns a message back into text, and the option list helpers insert,
 * look up and free headers. A successful parse must leave the caller's bytes unchanged and mark
 * the message as owning both its buffer and its options, so that freeRtspMessage releases
 * everything. Text that is refused returns -2. Messages built by hand take options made by
 * ownedOption, so they go through the same free path. A last group feeds reliable-UDP packets to
 * appendRtspReplyPacket and checks the cap on the total reply length.
 */
#include "core/rtspmessage.h"

#include "core/rtsp.h"
#include "core/rudp.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Copies the option list into name/value pairs in list order, so a whole header list, order
// included, can be compared with one EXPECT_EQ.
Options optionsOf(const RTSP_MESSAGE& message)
{
    Options options;
    for (RTSP_OPTION* option = message.options; option != nullptr; option = option->next) {
        options.emplace_back(option->name, option->value);
    }
    return options;
}

// One accepted message and the fields it must parse into. sequenceNumber is -1 where the text
// carries no CSeq, and an empty payload means that none is expected.
struct ParseCase {
    const char* name;
    std::string text;
    int type;
    int statusCode;
    std::string statusText;
    std::string command;
    std::string target;
    int sequenceNumber;
    Options options;
    std::string payload;
};

// Text that is refused (-2), left untouched and leaves nothing allocated.
void expectRefused(const char* name, const std::string& text)
{
    SCOPED_TRACE(name);
    // The parser gets exactly the text's bytes and the given length, with no terminating zero
    // behind them, and the copy shows afterwards whether anything was written into the input.
    std::vector<char> input(text.begin(), text.end());
    const std::vector<char> original = input;
    RTSP_MESSAGE message;
    // Non-zero filler, so a field that the parser reads before setting holds garbage rather than a
    // lucky zero.
    memset(&message, 0x5A, sizeof(message));
    EXPECT_EQ(readRtspText(&message, input.data(), int(input.size())), -2);
    EXPECT_EQ(input, original);
}

TEST(RtspMessage, RefusesIncompleteTextAndOtherProtocols)
{
    // The status line must carry exactly RTSP/1.0, and a request line must end in it. A reply also
    // needs at least one header line: ending on a bare CR after a header is refused, while ending
    // on LF CR after a complete header is accepted in the next test.
    expectRefused("protocol RTSP/1.1", "RTSP/1.1 200 OK\r\nCSeq: 1\r\n\r\n");
    expectRefused("a request of another protocol", "OPTIONS * HTTP/1.1\r\nCSeq: 1\r\n\r\n");
    expectRefused("a request line without protocol", "OPTIONS *\r\nCSeq: 1\r\n\r\n");
    expectRefused("a status line without code", "RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    expectRefused("cut off inside the header block", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSess");
    expectRefused("cut off after a header's CR", "RTSP/1.0 200 OK\r\nCSeq: 1\r");
    expectRefused("no header line at all", "RTSP/1.0 200 OK\r\n\r\n");
    expectRefused("only a status line", "RTSP/1.0 200 OK");
    expectRefused("empty text", "");
}

TEST(RtspMessage, ParsesRepliesAndRequests)
{
    // The payload is everything after the empty line, taken byte for byte, even though no
    // Content-Length header is present.
    const std::string sdp = "v=0\r\na=x-nv-video[0].refPicInvalidation:1\r\n";
    // In the Session case the value begins one character past the colon, whatever that character
    // is, so Session:12345 yields 2345. In the repeated case, A keeps its first position ahead of
    // B and takes the later value 3.
    const std::vector<ParseCase> cases = {
        {"status line, CSeq and an empty line", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", RTSP_TYPE_RESPONSE, 200,
         "OK", "", "", 3, {{"CSeq", "3"}}, ""},
        {"payload after CR LF CR LF",
         "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n\r\n" + sdp, RTSP_TYPE_RESPONSE, 200,
         "OK", "", "", 2, {{"CSeq", "2"}, {"Content-Type", "application/sdp"}}, sdp},
        {"status text with spaces, no CSeq", "RTSP/1.0 404 Not Found\r\nServer: x\r\n\r\n", RTSP_TYPE_RESPONSE,
         404, "Not Found", "", "", -1, {{"Server", "x"}}, ""},
        {"the value starts one character after the colon", "RTSP/1.0 200 OK\r\nSession:12345\r\n\r\n",
         RTSP_TYPE_RESPONSE, 200, "OK", "", "", -1, {{"Session", "2345"}}, ""},
        {"colons inside a value stay", "RTSP/1.0 200 OK\r\nTransport: server_port=48000;a=b:c\r\n\r\n",
         RTSP_TYPE_RESPONSE, 200, "OK", "", "", -1, {{"Transport", "server_port=48000;a=b:c"}}, ""},
        {"a repeated header takes the new value in its first place",
         "RTSP/1.0 200 OK\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n", RTSP_TYPE_RESPONSE, 200, "OK", "", "", -1,
         {{"A", "3"}, {"B", "2"}}, ""},
        {"a header line without a value", "RTSP/1.0 200 OK\r\nEmpty\r\nCSeq: 4\r\n\r\n", RTSP_TYPE_RESPONSE,
         200, "OK", "", "", 4, {{"Empty", ""}, {"CSeq", "4"}}, ""},
        {"text ending after a header's LF", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", RTSP_TYPE_RESPONSE, 200, "OK", "",
         "", 1, {{"CSeq", "1"}}, ""},
        {"text ending after LF CR", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r", RTSP_TYPE_RESPONSE, 200, "OK", "", "",
         1, {{"CSeq", "1"}}, ""},
        {"a request", "OPTIONS rtsp://10.0.0.2:48010 RTSP/1.0\r\nCSeq: 1\r\nHost: 10.0.0.2\r\n\r\n",
         RTSP_TYPE_REQUEST, 0, "", "OPTIONS", "rtsp://10.0.0.2:48010", 1, {{"CSeq", "1"}, {"Host", "10.0.0.2"}}, ""},
    };

    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller's text is never touched: parse from a buffer of exactly
        // its bytes and compare afterwards.
        std::vector<char> input(c.text.begin(), c.text.end());
        const std::vector<char> original = input;
        RTSP_MESSAGE message;
        memset(&message, 0x5A, sizeof(message));
        // ASSERT, so that a refused parse skips the field checks and never frees a message that
        // was never filled.
        ASSERT_EQ(readRtspText(&message, input.data(), int(input.size())), 0);
        EXPECT_EQ(input, original);
        EXPECT_EQ(message.type, c.type);
        EXPECT_STREQ(message.protocol, "RTSP/1.0");
        // Only the fields of the parsed kind are compared; the fields of the other kind still hold
        // filler.
        if (c.type == RTSP_TYPE_RESPONSE) {
            EXPECT_EQ(message.statusCode, c.statusCode);
            EXPECT_EQ(std::string(message.statusText), c.statusText);
        } else {
            EXPECT_EQ(std::string(message.command), c.command);
            EXPECT_EQ(std::string(message.target), c.target);
        }
        EXPECT_EQ(message.sequenceNumber, c.sequenceNumber);
        EXPECT_EQ(optionsOf(message), c.options);
        // No payload must give a null pointer and a length of zero.
        if (c.payload.empty()) {
            EXPECT_EQ(message.payload, nullptr);
            EXPECT_EQ(message.payloadLength, 0);
        } else {
            ASSERT_NE(message.payload, nullptr);
            EXPECT_EQ(std::string(message.payload, size_t(message.payloadLength)), c.payload);
        }
        // Both ownership flags tell freeRtspMessage to release the parsed buffer and every option
        // node.
        EXPECT_EQ(message.flags, RTSP_FLAG_OWN_BUFFER | RTSP_FLAG_OWN_OPTIONS);
        freeRtspMessage(&message);
    }
}

// Options of a request the way the handshake makes them: each owns its texts.
RTSP_OPTION* ownedOption(const char* name, const char* value)
{
    // calloc zeroes the node, so next starts null and no other flag is set. The strdup copies
    // belong to the node, as RTSP_OPTION_OWN_TEXT records.
    RTSP_OPTION* option = (RTSP_OPTION*)calloc(1, sizeof(RTSP_OPTION));
    option->flags = RTSP_OPTION_OWN_TEXT;
    option->name = strdup(name);
    option->value = strdup(value);
    return option;
}

TEST(RtspMessage, WritesRequestsAndResponses)
{
    struct WriteCase {
        const char* name;
        Options options;
        std::string payload;
        bool response;
        std::string expected;
    };
    // The two spaces before CR LF check that the payload is written byte for byte. Its 22 bytes (5
    // for v=0 with CR LF, 17 for the m= line) give the Content-length below.
    const std::string offer = "v=0\r\nm=video 47998  \r\n";
    const std::vector<WriteCase> cases = {
        {"DESCRIBE with three options and no payload",
         {{"CSeq", "2"}, {"Accept", "application/sdp"}, {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
         "",
         false,
         "DESCRIBE rtsp://10.0.0.2:48010 RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n"
         "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n"},
        {"a request with a payload",
         {{"CSeq", "6"}, {"Content-length", std::to_string(offer.size())}},
         offer,
         false,
         "DESCRIBE rtsp://10.0.0.2:48010 RTSP/1.0\r\nCSeq: 6\r\nContent-length: 22\r\n\r\n" + offer},
        {"a response", {{"CSeq", "5"}}, "", true, "RTSP/1.0 404 Not Found\r\nCSeq: 5\r\n\r\n"},
    };

    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        RTSP_MESSAGE message;
        std::string payload = c.payload;
        // Every case starts as a DESCRIBE request with no buffer of its own. The payload points
        // into the local string, which outlives the write. RTSP_FLAG_OWN_OPTIONS hands the
        // inserted options over to freeRtspMessage.
        initRtspMessage(&message, nullptr, RTSP_FLAG_OWN_OPTIONS, (char*)"DESCRIBE", (char*)"rtsp://10.0.0.2:48010",
                        (char*)"RTSP/1.0", 0, nullptr, payload.empty() ? nullptr : payload.data(),
                        int(payload.size()));
        // Switching the type makes writeRtspText emit the status line instead of the command and
        // target, which both stay set.
        if (c.response) {
            message.type = RTSP_TYPE_RESPONSE;
            message.statusCode = 404;
            message.statusText = (char*)"Not Found";
        }
        for (const auto& [name, value] : c.options) {
            // Options come out in insertion order as name, colon, space, value and CR LF, followed
            // by an empty line and then the payload.
            ASSERT_TRUE(insertRtspOption(&message.options, ownedOption(name.c_str(), value.c_str())));
        }
        int length = -1;
        // The text is heap memory that the caller frees; length gives its byte count, which is
        // used instead of a terminator.
        char* text = writeRtspText(&message, &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, size_t(length)), c.expected);
        free(text);
        freeRtspMessage(&message);
    }
}

TEST(RtspMessage, OptionsKeepTheirPlaceAndAreFoundByExactName)
{
    RTSP_OPTION* options = nullptr;
    ASSERT_TRUE(insertRtspOption(&options, ownedOption("CSeq", "1")));
    ASSERT_TRUE(insertRtspOption(&options, ownedOption("Session", "old")));
    RTSP_OPTION* again = ownedOption("Session", "new");
    // insertRtspOption returns false when the name already exists. The list keeps its existing
    // Session node in second place and gives that node the new value.
    EXPECT_FALSE(insertRtspOption(&options, again));
    // The unlinked node now holds the replaced value, so freeing it releases
    // exactly that.
    EXPECT_STREQ(again->value, "old");
    freeRtspOption(again);

    EXPECT_STREQ(getRtspOption(options, "Session"), "new");
    EXPECT_STREQ(options->next->name, "Session");
    EXPECT_EQ(options->next->next, nullptr);
    // Lookup compares names exactly, so the same name in a different case finds nothing.
    EXPECT_EQ(getRtspOption(options, "session"), nullptr);
    EXPECT_EQ(getRtspOption(options, "Transport"), nullptr);

    RTSP_MESSAGE message;
    // The list is handed to a message only so that freeRtspMessage releases it; the options
    // pointer is reset to null afterwards.
    initRtspMessage(&message, nullptr, RTSP_FLAG_OWN_OPTIONS, nullptr, nullptr, nullptr, 0, options, nullptr, 0);
    freeRtspMessage(&message);
    EXPECT_EQ(message.options, nullptr);
}

}

namespace {

// A reply read over reliable UDP grows packet by packet up to the cap.
TEST(RtspReliableUdpReply, PacketsAddUpToTheCap)
{
    struct Case {
        const char* name;
        std::vector<size_t> packets;   // lengths; 0 is an empty message
        bool accepted;
        size_t length;
    };
    // The cap is inclusive: a total of exactly RTSP_MAX_REPLY_BYTES is accepted, and one byte more
    // refuses the whole reply.
    const size_t cap = RTSP_MAX_REPLY_BYTES;
    const std::vector<Case> cases = {
        {"an empty message alone", {0}, true, 0},
        {"an empty message between two others", {10, 0, 5}, true, 15},
        {"header and payload of exactly the cap", {cap - 100, 100}, true, cap},
        {"one byte over the cap", {cap - 100, 101}, false, 0},
        {"one message over the cap", {cap + 1}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* reply = nullptr;
        size_t length = 0;
        bool ok = true;
        std::string expected;
        // Feeding stops at the first refusal. Each packet is a run of one letter, a for the first,
        // b for the next, so the joined reply also shows the order.
        for (size_t i = 0; i < c.packets.size() && ok; i++) {
            std::string data(c.packets[i], char('a' + i));
            expected += data;
            // An empty message passes a null data pointer with a length of zero.
            RudpPacket* packet = rudpPacketCreate(data.empty() ? nullptr : data.data(), data.size(), 0);
            ASSERT_NE(packet, nullptr);
            ok = appendRtspReplyPacket(&reply, &length, packet);
        }
        EXPECT_EQ(ok, c.accepted);
        if (c.accepted) {
            ASSERT_NE(reply, nullptr) << "even an empty reply has its buffer";
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(std::string(reply, length), expected);
        } else {
            EXPECT_EQ(reply, nullptr) << "a refused reply is freed";
        }
        free(reply);
    }
}

}
