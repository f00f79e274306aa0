/*
 * Tests the log sink: redaction of rikey and rikeyid values, ordered writing through a pool that
 * is drained before reading, the size cap and its single notice, quiet-mode filtering of Qt, SDL
 * and FFmpeg messages, line formats, the time field, and log file pruning and redirection.
 * LogSinkTest points the sink at an in-memory buffer for each test and detaches it afterwards.
 * writtenLines calls drainLogPool first, so queued lines reach the buffer before it is read.
 * LogFileTest makes files with chosen modification times in a temporary directory for the pruning
 * and redirect checks.
 */
#include "shell/logsink.h"

#include "support/qt_printers.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <SDL.h>
#include <gtest/gtest.h>
extern "C" {
#include <libavutil/log.h>
}

#include <QDateTime>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

class LogSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_buffer.open(QIODevice::ReadWrite);
        // Resetting the sink for each test starts the size count from zero, so an earlier test's
        // limit or output cannot leak into this one.
        resetLogSinkForTesting(&m_buffer);
        // Resets the FFmpeg side as well, so a fragment left by an earlier test cannot join onto
        // this test's first line.
        resetFfmpegLogSinkForTesting();
    }

    // Detaches the sink so later writes never reach m_buffer after the fixture is destroyed.
    void TearDown() override { resetLogSinkForTesting(nullptr); }

    QStringList writtenLines()
    {
        drainLogPool();
        // Splitting on the line feed strips it from each line, and SkipEmptyParts drops the empty
        // piece after the final one.
        return QString::fromUtf8(m_buffer.data()).split(u'\n', Qt::SkipEmptyParts);
    }

    QBuffer m_buffer;
};

// Only a lowercase "&rikey=" or "&rikeyid=" followed by at least one value character is replaced,
// and a leading minus counts as part of the value. A key without "&", with an empty value, with a
// suffix or in upper case stays as it is.
TEST(LogRedaction, ReplacesEveryRemoteInputKey)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"GET /launch?appid=1&rikey=00FFAB12cd&rikeyid=-12345&surround=2",
         "GET /launch?appid=1&rikey=REDACTED&rikeyid=REDACTED&surround=2"},
        {"&rikeyid=987654321&rikey=0123456789abcdef", "&rikeyid=REDACTED&rikey=REDACTED"},
        {"a&rikey=1 b&rikey=22 c&rikeyid=3 d&rikeyid=-4", "a&rikey=REDACTED b&rikey=REDACTED c&rikeyid=REDACTED d&rikeyid=REDACTED"},
        {"&rikey_x=1 rikey=abc &rikey= &RIKEY=12 &rikeyid=", "&rikey_x=1 rikey=abc &rikey= &RIKEY=12 &rikeyid="},
        {"no keys here", "no keys here"},
    };
    for (const Case& c : cases) {
        // Streaming the input names the failing case.
        EXPECT_EQ(redactLogLine(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
    }
}

TEST_F(LogSinkTest, LinesAreWrittenInOrderAndRedacted)
{
    // Two hundred lines check that going through the pool keeps their order.
    for (int i = 0; i < 200; i++) {
        QString line = QStringLiteral("line %1 &rikey=ab%1\n").arg(i);
        appendRedactedLogLine(line);
    }
    const QStringList lines = writtenLines();
    ASSERT_EQ(lines.size(), 200);
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(lines[i], QStringLiteral("line %1 &rikey=REDACTED").arg(i));
    }
}

// A line is written only while the running total after it stays below the limit. The line that
// reaches or crosses the limit becomes the notice, and every later line is dropped. Example with
// limit 10: a brings the total to 5 and is written, b makes it 10 and is replaced by the notice, c
// is dropped.
TEST_F(LogSinkTest, SizeLimitReplacesTheCrossingLineAndDropsTheRest)
{
    struct Case {
        quint64 limit;
        QStringList lines;
        QStringList expected;
    };
    // Each line is 5 UTF-16 units including its line feed.
    const QString a = QStringLiteral("aaaa\n"), b = QStringLiteral("bbbb\n"), c = QStringLiteral("cccc\n");
    const QString limitLine = QStringLiteral("Log size limit reached!");
    const Case cases[] = {
        // Total reaches the limit exactly with the second line: it is not written.
        {10, {a, b, c}, {QStringLiteral("aaaa"), limitLine}},
        // Crossing it in the middle of the third line.
        {12, {a, b, c, a}, {QStringLiteral("aaaa"), QStringLiteral("bbbb"), limitLine}},
        // Staying below.
        {16, {a, b, c}, {QStringLiteral("aaaa"), QStringLiteral("bbbb"), QStringLiteral("cccc")}},
        // The first line alone crosses.
        {3, {a, b}, {limitLine}},
    };
    for (const Case& tc : cases) {
        // The buffer is emptied and rewound, and the sink reset with the new limit, so each case
        // counts from zero.
        m_buffer.buffer().clear();
        m_buffer.seek(0);
        resetLogSinkForTesting(&m_buffer, tc.limit);
        for (QString line : tc.lines) {
            appendRedactedLogLine(line);
        }
        EXPECT_EQ(writtenLines(), tc.expected) << "limit " << tc.limit;
    }
}

// Four threads queue lines at once, and the notice must still come last and only once: no line
// queued after the crossing may follow it.
TEST_F(LogSinkTest, LimitNoticeComesAfterLinesQueuedFromOtherThreads)
{
    resetLogSinkForTesting(&m_buffer, 4000);
    QList<QThread*> threads;
    for (int t = 0; t < 4; t++) {
        threads.append(QThread::create([t]() {
            for (int i = 0; i < 200; i++) {
                // The index is padded to three digits, so every line, such as "t0 007\n", is 7
                // units long and the count below is exact.
                QString line = QStringLiteral("t%1 %2\n").arg(t).arg(i, 3, 10, QChar(u'0'));
                appendRedactedLogLine(line);
            }
        }));
    }
    for (QThread* thread : threads) {
        thread->start();
    }
    for (QThread* thread : threads) {
        ASSERT_TRUE(thread->wait(10000));
        delete thread;
    }
    const QStringList lines = writtenLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), QStringLiteral("Log size limit reached!"));
    EXPECT_EQ(lines.count(QStringLiteral("Log size limit reached!")), 1);
    // Lines of 7 units: 571 of them stay below 4000, then the notice.
    EXPECT_EQ(lines.size(), 572);
}

TEST_F(LogSinkTest, QuietModeFiltersPerSource)
{
    // In quiet mode only Qt critical, SDL priorities 5 and 6 (error and critical) and FFmpeg
    // warnings and errors pass.
    setQuietLogOutput(true);
    const QMessageLogContext context;
    qtLogSink(QtDebugMsg, context, QStringLiteral("qt debug"));
    qtLogSink(QtInfoMsg, context, QStringLiteral("qt info"));
    qtLogSink(QtWarningMsg, context, QStringLiteral("qt warning"));
    qtLogSink(QtCriticalMsg, context, QStringLiteral("qt critical"));
    for (int priority = SDL_LOG_PRIORITY_VERBOSE; priority <= SDL_LOG_PRIORITY_CRITICAL; priority++) {
        sdlLogSink(nullptr, SDL_LOG_CATEGORY_APPLICATION, priority, QByteArray("sdl ").append(QByteArray::number(priority)).constData());
    }
    // The level is set to debug so that av_log itself lets info through, and any filtering seen
    // comes from quiet mode.
    av_log_set_level(AV_LOG_DEBUG);
    av_log_set_callback(ffmpegLogSink);
    av_log(nullptr, AV_LOG_INFO, "ffmpeg info\n");
    av_log(nullptr, AV_LOG_WARNING, "ffmpeg warning\n");
    av_log(nullptr, AV_LOG_ERROR, "ffmpeg error\n");
    // Restores the default callback so later av_log calls no longer reach the sink.
    av_log_set_callback(av_log_default_callback);

    QStringList messages;
    for (const QString& line : writtenLines()) {
        // Taking the text after the first ": " strips the time and source prefix.
        messages.append(line.section(QStringLiteral(": "), 1));
    }
    EXPECT_EQ(messages, (QStringList {QStringLiteral("qt critical"), QStringLiteral("sdl 5"), QStringLiteral("sdl 6"),
                                      QStringLiteral("ffmpeg warning"), QStringLiteral("ffmpeg error")}));
}

TEST_F(LogSinkTest, LineFormatsOfEachSource)
{
    const QMessageLogContext context;
    qtLogSink(QtWarningMsg, context, QStringLiteral("careful"));
    // SDL lines carry the category in parentheses. Priority 42 has no name and prints as
    // "Unknown", and a null message gives empty text.
    sdlLogSink(nullptr, 3, SDL_LOG_PRIORITY_WARN, "from sdl");
    sdlLogSink(nullptr, 1, 42, nullptr);
    const QStringList lines = writtenLines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("00:00:00 - Qt Warning: careful"));
    EXPECT_EQ(lines[1], QStringLiteral("00:00:00 - SDL Warn (3): from sdl"));
    EXPECT_EQ(lines[2], QStringLiteral("00:00:00 - SDL Unknown (1): "));
}

// Takes milliseconds and truncates: 3723999 ms is 1 h 2 min 3.999 s, giving "01:02:03". From one
// full day (86400000) upwards the field is empty.
TEST(LogTimeField, HoursMinutesSecondsThenEmptyAfterADay)
{
    EXPECT_EQ(logTimeField(0), QStringLiteral("00:00:00"));
    EXPECT_EQ(logTimeField(3723999), QStringLiteral("01:02:03"));
    EXPECT_EQ(logTimeField(86399999), QStringLiteral("23:59:59"));
    EXPECT_EQ(logTimeField(86400000), QString());
    EXPECT_EQ(logTimeField(qint64(1) << 40), QString());
}

TEST_F(LogSinkTest, FfmpegContinuationFragmentsCarryNoPrefix)
{
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(ffmpegLogSink);
    // Fragments without a line feed are held and joined, so only the start of a line gets the
    // prefix, and redaction applies to the joined line.
    av_log(nullptr, AV_LOG_INFO, "first part, ");
    av_log(nullptr, AV_LOG_INFO, "second part, ");
    av_log(nullptr, AV_LOG_INFO, "end &rikey=ff00\n");
    av_log(nullptr, AV_LOG_INFO, "next line\n");
    av_log(nullptr, AV_LOG_DEBUG, "below the level\n");
    av_log_set_callback(av_log_default_callback);

    // Compares the raw buffer, line feeds included, so the joining is checked byte for byte.
    drainLogPool();
    EXPECT_EQ(QString::fromUtf8(m_buffer.data()),
              QStringLiteral("00:00:00 - FFmpeg: first part, second part, end &rikey=REDACTED\n"
                             "00:00:00 - FFmpeg: next line\n"));
}

class LogFileTest : public ::testing::Test {
protected:
    // Creates a file with the given modification time (seconds since epoch).
    void makeFile(const QString& name, qint64 mtime)
    {
        QFile file(m_dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        // Sets both the access and modification times, which the pruning's age order is checked
        // against.
        struct utimbuf times { time_t(mtime), time_t(mtime) };
        ASSERT_EQ(utime(QFile::encodeName(file.fileName()).constData(), &times), 0);
    }

    QStringList entries() const
    {
        // System and Hidden make special and dot entries count too, so anything the pruning leaves
        // behind is listed.
        QStringList names = QDir(m_dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden);
        names.sort();
        return names;
    }

    QTemporaryDir m_dir;
};

// Twelve logs one minute apart, with i = 4 and 9 named as stream logs. Only the two oldest (i = 0
// and 1) are removed. The older non-matching files and the link survive.
TEST_F(LogFileTest, PruningKeepsTheTenNewestLogsAndTouchesNothingElse)
{
    for (int i = 0; i < 12; i++) {
        // Two of the logs are the stream process's, which count too.
        const QString name = i % 5 == 4 ? QStringLiteral("KiVo-stream-%1.log").arg(1000 + i) : QStringLiteral("KiVo-%1.log").arg(1000 + i);
        makeFile(name, 1700000000 + i * 60);
    }
    const QStringList others = {QStringLiteral("KiVo-1.txt"), QStringLiteral("kivo-2.log"), QStringLiteral("other.log"),
                                QStringLiteral("KiVO-3.dmp")};
    for (const QString& other : others) {
        makeFile(other, 1600000000); // older than every log
    }
    // A link named like a log but pointing outside the directory.
    ASSERT_EQ(symlink("/etc/hostname", QFile::encodeName(m_dir.filePath(QStringLiteral("KiVo-0.log"))).constData()), 0);

    pruneOldLogFiles(m_dir.path());

    QStringList expected = others;
    expected << QStringLiteral("KiVo-0.log"); // a link is never followed nor deleted
    for (int i = 2; i < 12; i++) {
        expected << (i % 5 == 4 ? QStringLiteral("KiVo-stream-%1.log").arg(1000 + i) : QStringLiteral("KiVo-%1.log").arg(1000 + i));
    }
    expected.sort();
    EXPECT_EQ(entries(), expected);
}

// The new log is named "KiVo-…-<pid>.log", has mode 0600 exactly, and receives lines unchanged
// once drained.
TEST_F(LogFileTest, RedirectCreatesAPrivateNewFile)
{
    const QString path = redirectLogToFile(m_dir.path());
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("KiVo-")));
    EXPECT_TRUE(path.endsWith(QStringLiteral("-%1.log").arg(qint64(getpid()))));
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    QString line = QStringLiteral("to the file\n");
    appendRedactedLogLine(line);
    drainLogPool();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("to the file\n"));
    // Detaches the sink before the temporary directory and its file go away.
    resetLogSinkForTesting(nullptr);
}

TEST_F(LogFileTest, RedirectNeverWritesThroughAPlantedLink)
{
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("victim"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Plants links for the current second and the next two, covering the names the redirect could
    // pick even if a second boundary passes. It must then refuse and return an empty path, and it
    // must not create the target.
    for (qint64 second = now; second < now + 3; second++) {
        const QString name = QStringLiteral("KiVo-%1-%2.log").arg(second).arg(qint64(getpid()));
        ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(m_dir.filePath(name)).constData()), 0);
    }
    EXPECT_TRUE(redirectLogToFile(m_dir.path()).isEmpty());
    EXPECT_FALSE(QFile::exists(target));
}
}
