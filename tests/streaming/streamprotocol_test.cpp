// The managed stream protocol's pure parts (line splitting, commands, the
// error and USB lines) and the Linux layer under it: standard input as a
// pipe, read without waiting; whole marker lines from many threads; no
// SIGPIPE death when the reader went away.

#include "platform/parentpipe.h"
#include "streaming/streamprotocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace StreamProtocol;

namespace {

// One scenario: the chunks handed to a single splitter in order, as if from successive reads, and
// every line it must have given out after the last chunk.
struct SplitCase {
    const char* what;
    std::vector<QByteArray> feeds;
    QList<QByteArray> expected;
};

}

// Each case gets a fresh LineSplitter, so no pending bytes carry from one case into the next.
// Besides the lines given out, the bytes still held must never exceed kMaxLineBytes, even while an
// over-long line is being thrown away.
TEST(StreamProtocolTest, LineSplitterTakesOnlyCompleteTrimmedLines)
{
    // One byte over the cap: the shortest line that must be dropped.
    const QByteArray tooLong(kMaxLineBytes + 1, 'x');
    // In "several lines in one read", the empty line between the two line feeds comes out as an
    // empty line. "c" has no line feed, so it stays pending. The result is three lines, not four.
    const SplitCase cases[] = {
        {"one line", {"STOP\n"}, {"STOP"}},
        {"carriage return and blanks go", {" STOP \r\n"}, {"STOP"}},
        {"a command split across reads waits for its line feed", {"ST", "OP", "\n"}, {"STOP"}},
        {"no line feed: nothing yet", {"{\"type\":\"x\"}"}, {}},
        {"several lines in one read", {"a\nb\n\nc"}, {"a", "b", ""}},
        {"a line of exactly the cap is kept", {QByteArray(kMaxLineBytes, 'y') + "\nSTOP\n"},
         {QByteArray(kMaxLineBytes, 'y'), "STOP"}},
        {"a complete over-long line is dropped whole", {tooLong + "\nnext\n"}, {"next"}},
        // Without dropping the tail too, the blanks and "STOP" after the cut
        // would arrive as a "STOP" of their own.
        {"an over-long line's tail is dropped with it",
         {QByteArray(kMaxLineBytes, ' '), QByteArray(kMaxLineBytes, ' '), " STOP\n", "after\n"}, {"after"}},
    };
    for (const SplitCase& c : cases) {
        LineSplitter splitter;
        QList<QByteArray> lines;
        for (const QByteArray& bytes : c.feeds) {
            // feed appends to `lines` rather than returning them, so lines from every chunk add up
            // in one list.
            splitter.feed(bytes, lines);
        }
        EXPECT_EQ(lines, c.expected) << c.what;
        // Bounds the buffer after each case. A splitter that kept an over-long line in memory
        // would fail here even if it gave out the right lines.
        EXPECT_LE(splitter.pendingBytes(), kMaxLineBytes) << c.what;
    }
}

// Only the exact, case-sensitive bytes "STOP" count as a stop. Quoted or JSON-wrapped forms, and
// near misses, are not stops.
TEST(StreamProtocolTest, CommandsAreStopOrJsonObjects)
{
    EXPECT_TRUE(isStopLine("STOP"));
    for (const QByteArray& notStop : {QByteArray("stop"), QByteArray("STOPP"), QByteArray("\"STOP\""),
                                      QByteArray("{\"type\":\"STOP\"}")}) {
        EXPECT_FALSE(isStopLine(notStop)) << notStop.constData();
    }
    // commandType yields an empty string unless the line parses to a JSON object whose "type" is a
    // string. That excludes a numeric type (7), an array, a truncated object, plain text and the
    // empty line.
    const struct {
        QByteArray line;
        QString type;
    } cases[] = {
        {"{\"type\":\"remaining-time\",\"minutes\":5}", QStringLiteral("remaining-time")},
        {"{\"minutes\":5}", QString()},
        {"{\"type\":7}", QString()},
        {"[\"type\",\"usb-start\"]", QString()},
        {"{\"type\":\"usb-start\"", QString()},
        {"not json", QString()},
        {"", QString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commandType(commandObject(c.line)), c.type) << c.line.constData();
    }
    // A line that parses as JSON but not as an object gives an empty object, not the array's
    // contents.
    EXPECT_TRUE(commandObject("[1]").isEmpty());
}

TEST(StreamProtocolTest, ErrorLineCutsTheMessageWithoutSplittingACharacter)
{
    // Checks the shape of every error line: the prefix, a JSON object after it, and no raw line
    // feed anywhere. It returns the decoded message. strlen is used because kErrorPrefix here is a
    // C string.
    const auto message = [](const QByteArray& line) {
        EXPECT_TRUE(line.startsWith(kErrorPrefix));
        const QJsonDocument doc = QJsonDocument::fromJson(line.mid(qsizetype(strlen(kErrorPrefix))));
        EXPECT_TRUE(doc.isObject());
        EXPECT_FALSE(line.contains('\n'));
        return doc.object().value(QStringLiteral("message")).toString();
    };
    // Non-ASCII text under the cap comes back unchanged.
    EXPECT_EQ(message(errorLine(QStringLiteral("세션 정보를 받지 못했습니다."))),
              QStringLiteral("세션 정보를 받지 못했습니다."));
    // The cap's worth of 'a' plus "tail" decodes to exactly the cap's worth of 'a'. The cut is at
    // the cap, not before it.
    const QString longText = QString(kMaxErrorMessageChars, QLatin1Char('a')) + QStringLiteral("tail");
    EXPECT_EQ(message(errorLine(longText)), QString(kMaxErrorMessageChars, QLatin1Char('a')));
    // A character outside the BMP straddling the cut is left out whole.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // The emoji is two UTF-16 units, so this string is cap + 1 units long. A cut at the cap would
    // keep half of the pair. The expected message drops both halves and keeps only the cap − 1
    // 'b's.
    const QString straddling = QString(kMaxErrorMessageChars - 1, QLatin1Char('b')) + emoji;
    EXPECT_EQ(message(errorLine(straddling)), QString(kMaxErrorMessageChars - 1, QLatin1Char('b')));
    // Line feeds inside the message survive decoding, yet the message lambda has checked that the
    // line itself holds none. They travel escaped in the JSON.
    const QString multiLine = QStringLiteral("Starting RTSP failed\n\nCheck ports");
    EXPECT_EQ(message(errorLine(multiLine)), multiLine);
}

TEST(StreamProtocolTest, UsbStatusLineCarriesTheDevicesInOrder)
{
    // Each device is given as busid, product, connected, as the field checks below read them back.
    // The array keeps the order the devices were passed in.
    const QByteArray line = usbStatusLine(QStringLiteral("연결됨"), true, QString(),
                                          {{QStringLiteral("1-1"), QStringLiteral("Keyboard"), true},
                                           {QStringLiteral("3-2"), QStringLiteral("Pad"), false}});
    ASSERT_TRUE(line.startsWith(kUsbStatusPrefix));
    const QJsonObject payload =
        QJsonDocument::fromJson(line.mid(qsizetype(strlen(kUsbStatusPrefix)))).object();
    EXPECT_EQ(payload.value(QStringLiteral("status")).toString(), QStringLiteral("연결됨"));
    EXPECT_TRUE(payload.value(QStringLiteral("ready")).toBool());
    EXPECT_EQ(payload.value(QStringLiteral("error")).toString(), QString());
    const QJsonArray devices = payload.value(QStringLiteral("devices")).toArray();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].toObject().value(QStringLiteral("busid")).toString(), QStringLiteral("1-1"));
    EXPECT_TRUE(devices[0].toObject().value(QStringLiteral("connected")).toBool());
    EXPECT_EQ(devices[1].toObject().value(QStringLiteral("product")).toString(), QStringLiteral("Pad"));
    EXPECT_FALSE(devices[1].toObject().value(QStringLiteral("connected")).toBool());
}

namespace {

// Puts `fd` in place of descriptor `target` for the life of the object.
class DescriptorSwap {
public:
    // Saves a duplicate of `target`, then makes `target` refer to `fd`'s file. `fd` itself stays
    // open and is the caller's to close.
    DescriptorSwap(int target, int fd)
        : m_target(target)
        , m_saved(dup(target))
    {
        dup2(fd, target);
    }
    ~DescriptorSwap()
    {
        // Restores the original file on `target` first. Only then is the saved duplicate closed,
        // so `target` is never left closed.
        dup2(m_saved, m_target);
        close(m_saved);
    }

private:
    int m_target;
    int m_saved;
};

}

// Standard input is a pipe here, with its write end still open, so an empty read must come back at
// once rather than block.
TEST(ParentPipeTest, StdinPipeIsReadWithoutWaitingAndItsCloseIsSeen)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        DescriptorSwap swap(STDIN_FILENO, fds[0]);
        QByteArray got;
        EXPECT_EQ(platform::readWaitingStdin(got, 8), platform::PipeReadResult::Nothing);
        ASSERT_EQ(write(fds[1], "0123456789abc", 13), 13);
        // Thirteen bytes are waiting and each read may take at most 8. The first read gives
        // "01234567". The second takes the remaining five and appends them to `got`, which shows
        // that reads append rather than replace.
        EXPECT_EQ(platform::readWaitingStdin(got, 8), platform::PipeReadResult::Data);
        EXPECT_EQ(got, QByteArray("01234567"));
        EXPECT_EQ(platform::readWaitingStdin(got, 8), platform::PipeReadResult::Data);
        EXPECT_EQ(got, QByteArray("0123456789abc"));
        EXPECT_EQ(platform::readWaitingStdin(got, 8), platform::PipeReadResult::Nothing);
        // Bytes written before the close are still read; then the close shows.
        ASSERT_EQ(write(fds[1], "STOP\n", 5), 5);
        close(fds[1]);
        // Cleared because readWaitingStdin appends to what `got` already holds.
        got.clear();
        EXPECT_EQ(platform::readWaitingStdin(got, 8192), platform::PipeReadResult::Data);
        EXPECT_EQ(got, QByteArray("STOP\n"));
        // Broken is reported only once the write end is closed and every byte written before the
        // close has been read.
        EXPECT_EQ(platform::readWaitingStdin(got, 8192), platform::PipeReadResult::Broken);
    }
    close(fds[0]);

    // A file on standard input is never read.
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write("STOP\n");
    file.flush();
    // A separate read-only descriptor on the file, closed again after the swap has put the
    // original standard input back.
    const int fd = open(file.fileName().toLocal8Bit().constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        DescriptorSwap swap(STDIN_FILENO, fd);
        QByteArray got;
        // NotAPipe, and nothing is read, even though the file holds a valid "STOP" line.
        EXPECT_EQ(platform::readWaitingStdin(got, 8192), platform::PipeReadResult::NotAPipe);
        EXPECT_TRUE(got.isEmpty());
    }
    close(fd);
}

// Lines longer than the pipe's atomic size, written by several threads at
// once, arrive whole.
TEST(ParentPipeTest, MarkerLinesFromManyThreadsNeverInterleave)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 50;
    // Three times PIPE_BUF, so the kernel does not guarantee a single write of one line stays
    // whole. Whole lines here depend on writeStdoutLine itself.
    constexpr int kLineBytes = 3 * PIPE_BUF;
    QByteArray received;
    // Drains the pipe while the writers run. Without it the writers would block once the pipe
    // filled, and joining them would never return. The loop ends at end of file, which comes only
    // after every write end is closed.
    std::thread reader([&received, fd = fds[0]] {
        char buffer[65536];
        ssize_t got = 0;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
            received.append(buffer, qsizetype(got));
        }
    });
    {
        DescriptorSwap swap(STDOUT_FILENO, fds[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; t++) {
            writers.emplace_back([t] {
                const QByteArray line = QByteArray(kLineBytes, char('a' + t)) + '\n';
                for (int i = 0; i < kLinesEach; i++) {
                    platform::writeStdoutLine(line);
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
    }
    // The swap has already put the real standard output back, so this closes the last write end
    // and the reader sees end of file.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    const QList<QByteArray> lines = received.split('\n');
    // Splitting after the final line feed leaves one empty trailing element: 4 × 50 lines + 1 =
    // 201.
    ASSERT_EQ(lines.size(), kThreads * kLinesEach + 1);
    for (int i = 0; i < kThreads * kLinesEach; i++) {
        const QByteArray& line = lines[i];
        ASSERT_EQ(line.size(), kLineBytes) << "line " << i;
        // Every byte of a line equals its first byte only when a single writer produced the whole
        // line.
        EXPECT_EQ(line.count(line[0]), kLineBytes) << "line " << i << " mixes writers";
    }
}

TEST(ParentPipeTest, WritingToAGoneReaderFailsInsteadOfKilling)
{
    // Ignoring SIGPIPE is checked by reading the current disposition back with sigaction.
    platform::ignoreBrokenPipeSignal();
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end is closed before anything is written. The write below would raise SIGPIPE,
    // which ends the process unless the signal is ignored. Reaching SUCCEED is the check.
    close(fds[0]);
    {
        DescriptorSwap swap(STDOUT_FILENO, fds[1]);
        platform::writeStdoutLine("KIVO_SLINT_STREAM_ENDED\n");
    }
    close(fds[1]);
    SUCCEED() << "still running after writing to a closed pipe";
}

// The command pipe moved off descriptor 0: the null device takes its place,
// the launcher's commands still arrive, also after descriptor 0 was closed
// behind the program's back (as a faulty library clean-up does), and a
// program started later does not inherit the pipe. In a child process, since
// the move is for the life of the process.
TEST(ParentPipeTest, CommandPipeMovedOffDescriptorZeroSurvivesItsClose)
{
    // Runs in the child that EXPECT_EXIT forks. Each failed step exits with its own code, 10 to
    // 14, so a mismatch in the exit code names the step.
    const auto movedAndClosed = [] {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) != STDIN_FILENO) {
            _exit(10);
        }
        close(fds[0]);
        platform::moveCommandPipeOffStandardInput();
        struct stat input {};
        struct stat null {};
        // Descriptor 0 must now be the null device: its device number is compared with that of
        // /dev/null.
        if (fstat(STDIN_FILENO, &input) != 0 || stat("/dev/null", &null) != 0 || input.st_rdev != null.st_rdev) {
            _exit(11);
        }
        // The second close acts on an already closed descriptor 0. Neither close may reach the
        // pipe that moveCommandPipeOffStandardInput moved away.
        close(STDIN_FILENO);
        close(STDIN_FILENO);
        QByteArray got;
        // The command still arrives through readWaitingStdin although descriptor 0 is closed, so
        // the function reads from the moved descriptor.
        if (write(fds[1], "STOP\n", 5) != 5 || platform::readWaitingStdin(got, 8192) != platform::PipeReadResult::Data ||
            got != "STOP\n") {
            _exit(12);
        }
        // The read end now held closes on exec.
        struct stat pipeEnd {};
        fstat(fds[1], &pipeEnd);
        // Both ends of one pipe share an inode. Any descriptor from 3 to 1023 other than the
        // test's own write end that refers to this pipe must be marked close-on-exec.
        for (int fd = STDERR_FILENO + 1; fd < 1024; fd++) {
            struct stat held {};
            if (fd != fds[1] && fstat(fd, &held) == 0 && held.st_ino == pipeEnd.st_ino &&
                !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) {
                _exit(13);
            }
        }
        close(fds[1]);
        // With the last write end closed, the moved pipe must now read as Broken.
        _exit(platform::readWaitingStdin(got, 8192) == platform::PipeReadResult::Broken ? 0 : 14);
    };
    EXPECT_EXIT(movedAndClosed(), ::testing::ExitedWithCode(0), "");
}
