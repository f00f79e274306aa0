// Clipboard sync: the first look primes without sending, a text goes once,
// the host's text is not echoed, and long texts are cut at a character
// boundary.

#include "streaming/sessionclipboard.h"

#include <gtest/gtest.h>

TEST(ClipboardCutTest, NeverInsideAUtf8Sequence)
{
    const QByteArray euro = QByteArray("\xE2\x82\xAC");      // 3 bytes
    const QByteArray emoji = QByteArray("\xF0\x9F\x98\x80"); // 4 bytes
    struct Case {
        QByteArray text;
        int limit;
        QByteArray expected;
    };
    const Case cases[] = {
        {"abc", 10, "abc"},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a" + euro, 1, "a"},
        {"a" + euro, 2, "a"},
        {"a" + euro, 3, "a"},
        {"a" + euro, 4, "a" + euro},
        {emoji + emoji, 7, emoji},
        {emoji, 0, ""},
        {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cutUtf8AtCharacter(c.text, c.limit), c.expected) << c.text.toHex().constData() << " " << c.limit;
    }
}

TEST(ClipboardCutTest, LargeKoreanTextFitsTheLimitAndStaysValid)
{
    // 3-byte characters: 65531 is not a multiple of 3.
    const QString text(30000, QChar(0xAC00));
    const QByteArray cut = cutUtf8AtCharacter(text.toUtf8(), kClipboardLimitBytes);
    EXPECT_EQ(cut.size(), 65529);
    EXPECT_EQ(QString::fromUtf8(cut), QString(21843, QChar(0xAC00)));
}

TEST(ClipboardSyncTest, PrimesThenSendsEachChangeOnce)
{
    ClipboardSync sync;
    int full = 0;
    // The clipboard from before the stream is never sent.
    EXPECT_TRUE(sync.outgoing(true, QStringLiteral("before"), kClipboardLimitBytes, &full).isEmpty());
    EXPECT_TRUE(sync.primed());
    EXPECT_TRUE(sync.outgoing(true, QStringLiteral("before"), kClipboardLimitBytes, &full).isEmpty());

    EXPECT_EQ(sync.outgoing(true, QStringLiteral("copied"), kClipboardLimitBytes, &full), QByteArray("copied"));
    EXPECT_EQ(full, 6);
    // The same text twice in a row goes once.
    EXPECT_TRUE(sync.outgoing(true, QStringLiteral("copied"), kClipboardLimitBytes, &full).isEmpty());

    // Text from the host is not echoed back.
    sync.received(QStringLiteral("from host"));
    EXPECT_TRUE(sync.outgoing(true, QStringLiteral("from host"), kClipboardLimitBytes, &full).isEmpty());

    // An emptied clipboard forgets the text: copying it again sends it.
    EXPECT_TRUE(sync.outgoing(false, QString(), kClipboardLimitBytes, &full).isEmpty());
    EXPECT_EQ(sync.outgoing(true, QStringLiteral("from host"), kClipboardLimitBytes, &full),
              QByteArray("from host"));
}

TEST(ClipboardSyncTest, OversizedTextIsCutOnceAndNotResent)
{
    ClipboardSync sync;
    int full = 0;
    sync.outgoing(false, QString(), kClipboardLimitBytes, &full);
    const QString big(70000, QLatin1Char('x'));
    const QByteArray sent = sync.outgoing(true, big, kClipboardLimitBytes, &full);
    EXPECT_EQ(sent.size(), 65531);
    EXPECT_EQ(full, 70000);
    EXPECT_TRUE(sync.outgoing(true, big, kClipboardLimitBytes, &full).isEmpty());
    // A smaller transport limit (TCP control stream) cuts shorter.
    const QString other(40000, QLatin1Char('y'));
    EXPECT_EQ(sync.outgoing(true, other, 32763, &full).size(), 32763);
}

TEST(ClipboardSyncTest, HostTextPrimesANewSession)
{
    ClipboardSync sync;
    sync.received(QStringLiteral("early"));
    EXPECT_TRUE(sync.primed());
    int full = 0;
    EXPECT_TRUE(sync.outgoing(true, QStringLiteral("early"), kClipboardLimitBytes, &full).isEmpty());
    sync.reset();
    EXPECT_FALSE(sync.primed());
    EXPECT_TRUE(sync.lastText().isEmpty());
}

// Texts from the host wait for the loop; only the newest is set, and once
// taken it counts as the local clipboard's, so it is not sent back.
TEST(ClipboardSyncTest, HostTextWaitsForTheLoopNewestFirst)
{
    ClipboardSync sync;
    int full = 0;
    sync.outgoing(true, QStringLiteral("before"), kClipboardLimitBytes, &full);
    QString taken;
    EXPECT_FALSE(sync.takeReceived(&taken));

    sync.offerReceived(QStringLiteral("first"));
    sync.offerReceived(QStringLiteral("second"));
    // Not yet on the local clipboard: the loop's view is unchanged.
    EXPECT_EQ(sync.lastText(), QStringLiteral("before"));
    ASSERT_TRUE(sync.takeReceived(&taken));
    EXPECT_EQ(taken, QStringLiteral("second"));
    EXPECT_FALSE(sync.takeReceived(&taken));
    EXPECT_TRUE(sync.outgoing(true, QStringLiteral("second"), kClipboardLimitBytes, &full).isEmpty());

    // A new stream drops what the last one left waiting.
    sync.offerReceived(QStringLiteral("stale"));
    sync.reset();
    EXPECT_FALSE(sync.takeReceived(&taken));
}
