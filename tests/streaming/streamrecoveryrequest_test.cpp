// The prompt child's request as read from its standard input.

#include "streaming/streamrecoveryrequest.h"

#include <gtest/gtest.h>

namespace {

// Checks how parseStreamRecoveryRequest turns one JSON object into a StreamRecoveryRequest. Every
// field is read when present, and a position counts only when both x and y are given. A coordinate
// that is a fraction, a text or outside the int range reads as 0, yet the position still counts. A
// busy value that isn't a bool reads false. Input that is empty, an empty object, an array, cut
// short, not JSON or a bare string gives no request.
TEST(StreamRecoveryRequest, ReadsEveryField)
{
    StreamRecoveryRequest request;
    ASSERT_TRUE(parseStreamRecoveryRequest(
        R"({"title":"T","message":"M","accept":"A","dismiss":"D","busy":true,"scrollable":true,"x":-5,"y":70})",
        &request));
    EXPECT_EQ(request.title, "T");
    EXPECT_EQ(request.message, "M");
    EXPECT_EQ(request.acceptText, "A");
    EXPECT_EQ(request.dismissText, "D");
    EXPECT_TRUE(request.busy);
    EXPECT_TRUE(request.scrollable);
    EXPECT_TRUE(request.hasPosition);
    EXPECT_EQ(request.x, -5);
    EXPECT_EQ(request.y, 70);
}

TEST(StreamRecoveryRequest, PositionAndFlagEdges)
{
    struct Case {
        const char* name;
        const char* json;
        bool hasPosition;
        int x;
        int y;
        bool busy;
    };
    const Case cases[] = {
        {"no position", R"({"title":"t"})", false, 0, 0, false},
        {"x without y is no position", R"({"title":"t","x":4})", false, 0, 0, false},
        {"a fraction reads as 0", R"({"x":1.5,"y":2})", true, 0, 2, false},
        {"a text reads as 0", R"({"x":"3","y":4})", true, 0, 4, false},
        {"beyond an int reads as 0", R"({"x":4294967296,"y":-4294967296})", true, 0, 0, false},
        {"a busy flag that is not a bool is false", R"({"busy":"yes"})", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRecoveryRequest request;
        ASSERT_TRUE(parseStreamRecoveryRequest(c.json, &request));
        EXPECT_EQ(request.hasPosition, c.hasPosition);
        EXPECT_EQ(request.x, c.x);
        EXPECT_EQ(request.y, c.y);
        EXPECT_EQ(request.busy, c.busy);
        // No case carries a "dismiss" key, so the dismiss text must stay empty in every one.
        EXPECT_TRUE(request.dismissText.isEmpty());
    }
}

TEST(StreamRecoveryRequest, NoRequest)
{
    // "{}" is refused even though it parses, while the objects above with only "x"/"y" or only
    // "busy" are accepted.
    for (const char* bytes : {"", "{}", "[1,2]", "{\"title\":", "not json", "\"text\""}) {
        SCOPED_TRACE(bytes);
        StreamRecoveryRequest request;
        EXPECT_FALSE(parseStreamRecoveryRequest(bytes, &request));
    }
}

}
