/*
 * Formats, redacts and writes every log line of the process. Qt's and SDL's handlers build a line
 * with an elapsed-time prefix and pass it to appendRedactedLogLine. That function strips
 * remote-input keys, adds the line's length to a run total under a lock, and queues a LoggerTask
 * on the pool that installLogHandlers limits to one thread. The task writes through a shared
 * QTextStream whose device starts as standard error and moves to a private file on
 * redirectLogToFile. The redirect and drainLogPool wait for the queued lines first, so no queued
 * line is written to the wrong device.
 */
#include "shell/logsink.h"

#include "platform/privatefiles.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QRunnable>
#include <QTextStream>
#include <QThreadPool>
#include <QTime>

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {

struct LogState {
    // Constructed on first use through state(); standard error is opened unbuffered so each
    // flushed line reaches it at once.
    LogState()
    {
        stderrFile.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
        stream.setDevice(&stderrFile);
    }

    QFile stderrFile;
    QFile logFile;
    QTextStream stream;
    QThreadPool pool;
    QElapsedTimer clock;
    std::mutex queueLock; // guards sizeTotal and the order of queued lines
    quint64 sizeTotal = 0;
    quint64 sizeLimit = kLogSizeLimit;
    // Atomic because the handlers read it from any thread.
    std::atomic<bool> quiet {false};
};

LogState& state()
{
    static LogState s;
    return s;
}

const QRegularExpression& rikeyPattern()
{
    static const QRegularExpression re(QStringLiteral("&rikey=\\w+"));
    return re;
}

const QRegularExpression& rikeyIdPattern()
{
    // The id may be negative, hence the minus sign in the character class.
    static const QRegularExpression re(QStringLiteral("&rikeyid=[\\d-]+"));
    return re;
}

class LoggerTask : public QRunnable {
public:
    // The pool deletes the task once it has run.
    explicit LoggerTask(const QString& line) : m_line(line) { setAutoDelete(true); }

    void run() override
    {
        // Tasks run one at a time on the pool's single thread, so these writes take no lock of
        // their own.
        QTextStream& stream = state().stream;
        stream << m_line;
        stream.flush();
    }

private:
    QString m_line;
};

QString timeField()
{
    const LogState& s = state();
    // Before startLogClock the field reads 00:00:00.
    return logTimeField(s.clock.isValid() ? s.clock.elapsed() : 0);
}

QString qtTypeName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return QStringLiteral("Debug");
    case QtWarningMsg: return QStringLiteral("Warning");
    case QtCriticalMsg: return QStringLiteral("Critical");
    case QtFatalMsg: return QStringLiteral("Fatal");
    case QtInfoMsg: return QStringLiteral("Info");
    }
    return QString();
}

QString sdlPriorityName(int priority)
{
    switch (priority) {
    case SDL_LOG_PRIORITY_VERBOSE: return QStringLiteral("Verbose");
    case SDL_LOG_PRIORITY_DEBUG: return QStringLiteral("Debug");
    case SDL_LOG_PRIORITY_INFO: return QStringLiteral("Info");
    case SDL_LOG_PRIORITY_WARN: return QStringLiteral("Warn");
    case SDL_LOG_PRIORITY_ERROR: return QStringLiteral("Error");
    case SDL_LOG_PRIORITY_CRITICAL: return QStringLiteral("Critical");
    default: return QStringLiteral("Unknown");
    }
}

}

QString logTimeField(qint64 elapsedMs)
{
    // Past 24 hours the time of day is invalid and prints as an empty string.
    return QTime::fromMSecsSinceStartOfDay(int(qMin<qint64>(elapsedMs, INT_MAX))).toString(QStringLiteral("hh:mm:ss"));
}

QString redactLogLine(const QString& line)
{
    QString out = line;
    // "&rikey=\w+" cannot match "&rikeyid=": its "&rikey" is followed by "i".
    out.replace(rikeyPattern(), QStringLiteral("&rikey=REDACTED"));
    out.replace(rikeyIdPattern(), QStringLiteral("&rikeyid=REDACTED"));
    return out;
}

void appendRedactedLogLine(QString& line)
{
    LogState& s = state();
    line = redactLogLine(line);

    // Counting and queueing happen under one lock, so no line counted below
    // the limit can be queued after the notice that ends the log.
    const quint64 length = quint64(line.size());
    std::lock_guard<std::mutex> lock(s.queueLock);
    // The total grows with every line, dropped ones too, so once past the limit it stays past it.
    const quint64 before = s.sizeTotal;
    s.sizeTotal = before + length;
    if (before >= s.sizeLimit) {
        return;
    }
    // Example with a limit of 100 and a total of 90: a 15-unit line starts below 100, but 105 is
    // not below 100, so the notice is queued in its place; the next line starts at 105 and is
    // dropped.
    if (before + length < s.sizeLimit) {
        s.pool.start(new LoggerTask(line));
        return;
    }
    // This line reaches the limit: it is replaced by the notice, which is the
    // last line of the run.
    s.pool.start(new LoggerTask(QStringLiteral("Log size limit reached!\n")));
}

void qtLogSink(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    LogState& s = state();
    // Quiet mode keeps only critical and fatal Qt messages.
    if (s.quiet && (type == QtDebugMsg || type == QtWarningMsg || type == QtInfoMsg)) {
        return;
    }
    QString line = QStringLiteral("%1 - Qt %2: %3\n").arg(timeField(), qtTypeName(type), message);
    appendRedactedLogLine(line);
    if (type == QtFatalMsg) {
        // Qt aborts when this handler returns; write the reason first.
        drainLogPool();
    }
}

void sdlLogSink(void*, int category, int priority, const char* message)
{
    LogState& s = state();
    // Quiet mode keeps only the SDL priorities above warn, that is error and critical.
    if (s.quiet && priority >= SDL_LOG_PRIORITY_VERBOSE && priority <= SDL_LOG_PRIORITY_WARN) {
        return;
    }
    QString line = QStringLiteral("%1 - SDL %2 (%3): %4\n")
                       .arg(timeField(), sdlPriorityName(priority), QString::number(category),
                            message ? QString::fromUtf8(message) : QString());
    appendRedactedLogLine(line);
}

void startLogClock()
{
    state().clock.start();
}

QThreadPool* logPool()
{
    return &state().pool;
}

void setQuietLogOutput(bool quiet)
{
    state().quiet = quiet;
}

bool quietLogOutput()
{
    return state().quiet;
}

QString logTimeFieldNow()
{
    return timeField();
}

void installLogHandlers()
{
    LogState& s = state();
    // A single thread keeps the queued lines in the order they were counted.
    s.pool.setMaxThreadCount(1);
    qInstallMessageHandler(qtLogSink);
    SDL_LogSetOutputFunction(
        [](void* userData, int category, SDL_LogPriority priority, const char* message) {
            sdlLogSink(userData, category, int(priority), message);
        },
        nullptr);
}

QString redirectLogToFile(const QString& directory)
{
    LogState& s = state();
    if (directory.isEmpty()) {
        return QString();
    }
    // The process id keeps two processes started in the same second apart.
    const QString name = QStringLiteral("KiVo-%1-%2.log")
                             .arg(QDateTime::currentSecsSinceEpoch())
                             .arg(qint64(getpid()));
    const QString path = QDir(directory).filePath(name);
    const int fd = platform::createPrivateFile(path);
    if (fd < 0) {
        return QString();
    }
    fprintf(stderr, "Redirecting log output to %s\n", QFile::encodeName(path).constData());
    // Lines already queued are written to the old device before the switch.
    s.pool.waitForDone();
    // Detaching the stream flushes its buffer into the old device before any earlier log file is
    // closed.
    s.stream.setDevice(nullptr);
    s.logFile.close();
    // AutoCloseHandle hands the descriptor to logFile, which closes it on its next close.
    if (!s.logFile.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        // On failure, output goes back to standard error.
        s.stream.setDevice(&s.stderrFile);
        return QString();
    }
    s.stream.setDevice(&s.logFile);
    return path;
}

void pruneOldLogFiles(const QString& directory, int keep)
{
    if (directory.isEmpty()) {
        return;
    }
    const QFileInfoList logs = QDir(directory).entryInfoList({QStringLiteral("KiVo-*.log")},
                                                             QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::CaseSensitive,
                                                             QDir::Time);
    // QDir::Time lists the newest files first, so the first `keep` entries survive; a keep of 0
    // removes them all.
    for (qsizetype i = keep; i < logs.size(); i++) {
        qInfo().noquote() << "Removing old log file:" << logs[i].fileName();
        QFile::remove(logs[i].absoluteFilePath());
    }
}

void drainLogPool()
{
    state().pool.waitForDone();
}

void resetLogSinkForTesting(QIODevice* device, quint64 sizeLimit)
{
    LogState& s = state();
    // Waiting first keeps lines queued earlier off the new device.
    s.pool.waitForDone();
    s.pool.setMaxThreadCount(1);
    s.stream.setDevice(device ? device : &s.stderrFile);
    {
        std::lock_guard<std::mutex> queueLock(s.queueLock);
        s.sizeTotal = 0;
        s.sizeLimit = sizeLimit;
    }
    s.quiet = false;
}
