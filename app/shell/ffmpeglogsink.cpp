// FFmpeg's lines in the common log sink (shell/logsink.h).

#include "shell/logsink.h"

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>

namespace {

// FFmpeg's print-prefix state is shared by every decoder thread; the lock
// also keeps the fragments of one message together in the queue.
struct FfmpegLineState {
    std::mutex lock;
    int lineStart = 1;
};

FfmpegLineState& ffmpegLine()
{
    static FfmpegLineState s;
    return s;
}

}

void ffmpegLogSink(void* classContext, int level, const char* format, va_list args)
{
    if (level > av_log_get_level() || (quietLogOutput() && level > AV_LOG_WARNING)) {
        return;
    }

    FfmpegLineState& s = ffmpegLine();
    std::lock_guard<std::mutex> lock(s.lock);
    const bool atLineStart = s.lineStart != 0;
    char buffer[1024];
    av_log_format_line(classContext, level, format, args, buffer, sizeof(buffer), &s.lineStart);

    QString line = atLineStart ? QStringLiteral("%1 - FFmpeg: %2").arg(logTimeFieldNow(), QString::fromUtf8(buffer))
                               : QString::fromUtf8(buffer);
    appendRedactedLogLine(line);
}

void installFfmpegLogSink()
{
    av_log_set_callback(ffmpegLogSink);
}

void resetFfmpegLogSinkForTesting()
{
    FfmpegLineState& s = ffmpegLine();
    std::lock_guard<std::mutex> lock(s.lock);
    s.lineStart = 1;
}
