#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdarg>

class QIODevice;
class QMessageLogContext;
class QThreadPool;

// One sink for every diagnostic line of the process. Qt, SDL and FFmpeg output
// is formatted with a common prefix, stripped of remote-input keys, counted
// against a size limit for the whole run and queued on a single-thread pool, so
// lines are written in order and never on the caller's thread.
//
// The handlers are callable from any thread. Set-up and tear-down functions run
// on the main thread.

// Size limit of a run, in UTF-16 code units.
inline constexpr quint64 kLogSizeLimit = 10485760;

// Replaces the value of every "&rikey=" and "&rikeyid=" query item by REDACTED.
QString redactLogLine(const QString& line);

// The common sink: redacts `line` in place, counts it and queues it for writing.
void appendRedactedLogLine(QString& line);

void qtLogSink(QtMsgType type, const QMessageLogContext& context, const QString& message);
// Signature of SDL_LogOutputFunction (the priority is SDL_LogPriority).
void sdlLogSink(void* userData, int category, int priority, const char* message);
// Signature of FFmpeg's av_log callback. A source of its own
// (ffmpeglogsink.cpp), so that a program without FFmpeg links none of it.
void ffmpegLogSink(void* classContext, int level, const char* format, va_list args);

// The time field of a line: elapsed milliseconds as hh:mm:ss, empty past 24 hours.
QString logTimeField(qint64 elapsedMs);

// Set-up by the entry point.
void startLogClock();
QThreadPool* logPool();
void setQuietLogOutput(bool quiet);
bool quietLogOutput();
// The time field of a line written now.
QString logTimeFieldNow();
// Qt's and SDL's handlers; FFmpeg's where the program uses FFmpeg.
void installLogHandlers();
void installFfmpegLogSink();

// Opens a new log file "KiVo-<seconds>-<pid>.log" in `directory` and moves the
// log output there. Returns the file's path, or an empty string when the file
// could not be created (the output then stays on standard error).
QString redirectLogToFile(const QString& directory);

// Deletes the log files of `directory` beyond the `keep` newest ones. Only
// regular files named "KiVo-*.log" are considered.
void pruneOldLogFiles(const QString& directory, int keep = 10);

// Waits until every queued line has been written.
void drainLogPool();

// Points the output at `device` (not owned; standard error when null), resets
// the running total and the quiet flag, and sets the size limit. For tests.
void resetLogSinkForTesting(QIODevice* device, quint64 sizeLimit = kLogSizeLimit);
// Forgets a partial FFmpeg line. For tests.
void resetFfmpegLogSinkForTesting();
