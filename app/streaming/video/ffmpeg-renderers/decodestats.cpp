/*
 * Merges short decode statistics windows into a running window and renders that window as English
 * or Korean text. accumulateDecodeStats sums the counters and recomputes the frame rates.
 * formatDecodeStats builds the text through TextBuilder, which appends segments into one caller
 * buffer, and takes the codec label from statsCodecName. Averages and percentages all go through
 * ratio, so an empty window prints zeros.
 */
#include "streaming/video/ffmpeg-renderers/decodestats.h"

#include "shell/utf8text.h"
#include "streaming/video/decoder.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

// Appends one formatted segment; false once a segment fails or does not fit.
class TextBuilder {
public:
    TextBuilder(char* out, int capacity) : m_out(out), m_capacity(capacity)
    {
        // With a zero or negative capacity nothing is written, and the first append stops at once.
        if (capacity > 0) {
            out[0] = 0;
        }
    }

    bool append(const char* format, ...)
    {
        // Once stopped, every later append fails too, so the text never resumes after a skipped
        // segment.
        if (m_stopped || m_capacity - m_used <= 0) {
            m_stopped = true;
            return false;
        }
        va_list args;
        va_start(args, format);
        const int room = m_capacity - m_used;
        const int written = vsnprintf(m_out + m_used, (size_t)room, format, args);
        va_end(args);
        // vsnprintf returns the full length it needed, so a result at or above the room means
        // truncation: with 4 bytes of room, a 4-character segment returns 4 and leaves no space
        // for the terminator. The partial segment is cut back at m_used, so the buffer ends on the
        // last whole segment.
        if (written < 0 || written >= room) {
            m_out[m_used] = 0;
            m_stopped = true;
            return false;
        }
        m_used += written;
        return true;
    }

private:
    char* m_out;
    int m_capacity;
    int m_used = 0;
    bool m_stopped = false;
};

double ratio(double numerator, double denominator)
{
    // A zero denominator gives 0 instead of infinity or NaN.
    return denominator == 0 ? 0.0 : numerator / denominator;
}

}

void accumulateDecodeStats(const DECODE_STATS_WINDOW& src, DECODE_STATS_WINDOW& dst, uint32_t rtt,
                           uint32_t rttVariance, uint32_t nowTick)
{
    dst.framesReceived += src.framesReceived;
    dst.framesDecoded += src.framesDecoded;
    dst.framesRendered += src.framesRendered;
    dst.framesExpected += src.framesExpected;
    dst.framesLostInNetwork += src.framesLostInNetwork;
    dst.framesDroppedByPacer += src.framesDroppedByPacer;
    dst.reassemblyMsSum += src.reassemblyMsSum;
    dst.decodeMsSum += src.decodeMsSum;
    dst.queueMsSum += src.queueMsSum;
    dst.renderMsSum += src.renderMsSum;
    dst.hostLatencySum += src.hostLatencySum;
    dst.hostLatencySamples += src.hostLatencySamples;

    // A minimum of 0 means no sample yet. An empty dst takes src's value as it is; otherwise only
    // a nonzero, smaller src minimum replaces it.
    if (dst.hostLatencyMin == 0) {
        dst.hostLatencyMin = src.hostLatencyMin;
    } else if (src.hostLatencyMin != 0 && src.hostLatencyMin < dst.hostLatencyMin) {
        dst.hostLatencyMin = src.hostLatencyMin;
    }
    if (src.hostLatencyMax > dst.hostLatencyMax) {
        dst.hostLatencyMax = src.hostLatencyMax;
    }

    // Round-trip values are overwritten, not summed, because they are the control channel's
    // current readings.
    dst.rttMs = rtt;
    dst.rttVarianceMs = rttVariance;

    // The start tick is kept from the first window added, so the rates cover the whole span since
    // then.
    if (dst.windowStartTick == 0) {
        dst.windowStartTick = src.windowStartTick;
    }
    // Unsigned subtraction keeps the span right across tick wraparound. For example, 120 expected
    // frames over 2000 ms gives 60 fps, and a zero span gives 0 through ratio.
    const double seconds = (double)(nowTick - dst.windowStartTick) / 1000.0;
    dst.fpsExpected = (float)ratio(dst.framesExpected, seconds);
    dst.fpsReceived = (float)ratio(dst.framesReceived, seconds);
    dst.fpsDecoded = (float)ratio(dst.framesDecoded, seconds);
    dst.fpsRendered = (float)ratio(dst.framesRendered, seconds);
}

const char* statsCodecName(int videoFormat, bool hostHdr, bool korean)
{
    switch (videoFormat) {
    case VFMT_H264: return "H.264";
    case VFMT_H264_444: return "H.264 4:4:4";
    case VFMT_HEVC: return "HEVC";
    case VFMT_HEVC_444: return "HEVC 4:4:4";
    case VFMT_AV1: return "AV1";
    case VFMT_AV1_444: return "AV1 4:4:4";
    // The 10-bit names tell HDR from SDR by the host's HDR state; the 8-bit names ignore it.
    case VFMT_HEVC_10BIT: return hostHdr ? "HEVC 10-bit HDR" : "HEVC 10-bit SDR";
    case VFMT_HEVC_444_10BIT: return hostHdr ? "HEVC 10-bit HDR 4:4:4" : "HEVC 10-bit SDR 4:4:4";
    case VFMT_AV1_10BIT: return hostHdr ? "AV1 10-bit HDR" : "AV1 10-bit SDR";
    case VFMT_AV1_444_10BIT: return hostHdr ? "AV1 10-bit HDR 4:4:4" : "AV1 10-bit SDR 4:4:4";
    default: return korean ? utf8(u8"알 수 없음") : "UNKNOWN";
    }
}

void formatDecodeStats(const DECODE_STATS_WINDOW& stats, const StatsTextContext& context, char* out, int capacity,
                       bool korean)
{
    TextBuilder text(out, capacity);
    const char* codec = statsCodecName(context.videoFormat, context.hostHdr, korean);

    // The frame-rate lines appear only once frames were received in the window; the stream line
    // also needs hasCodec.
    if (stats.fpsReceived > 0) {
        if (context.hasCodec &&
            !text.append(korean ? utf8(u8"비디오 스트림: %dx%d %.2f FPS (코덱: %s)\n")
                                : "Video stream: %dx%d %.2f FPS (Codec: %s)\n",
                         context.width, context.height, stats.fpsExpected, codec)) {
            return;
        }
        if (!text.append(korean ? utf8(u8"네트워크 수신 프레임 속도: %.2f FPS\n디코딩 프레임 속도: %.2f FPS\n"
                                       "렌더링 프레임 속도: %.2f FPS\n")
                                : "Incoming frame rate from network: %.2f FPS\nDecoding frame rate: %.2f FPS\n"
                                  "Rendering frame rate: %.2f FPS\n",
                         stats.fpsReceived, stats.fpsDecoded, stats.fpsRendered)) {
            return;
        }
    }

    // Host latency fields are in tenths of a millisecond: a minimum of 25 prints 2.5 ms, and a sum
    // of 300 over 10 samples prints 3.0 ms.
    if (stats.hostLatencySamples > 0 &&
        !text.append(korean ? utf8(u8"호스트 처리 지연 최소/최대/평균: %.1f/%.1f/%.1f ms\n")
                            : "Host processing latency min/max/average: %.1f/%.1f/%.1f ms\n",
                     (double)stats.hostLatencyMin / 10.0, (double)stats.hostLatencyMax / 10.0,
                     (double)stats.hostLatencySum / 10.0 / stats.hostLatencySamples)) {
        return;
    }

    if (stats.framesRendered > 0) {
        char latency[64];
        // An rtt of 0 means there is no control channel, and it prints N/A.
        if (stats.rttMs != 0) {
            snprintf(latency, sizeof(latency), korean ? utf8(u8"%u ms (편차: %u ms)") : "%u ms (variance: %u ms)",
                     stats.rttMs, stats.rttVarianceMs);
        } else {
            snprintf(latency, sizeof(latency), "%s", korean ? utf8(u8"없음") : "N/A");
        }
        // The percentages use different bases: network loss is measured against expected frames (3
        // of 120 gives 2.50%), pacer drops against decoded frames. Decode time is averaged per
        // decoded frame, queue and render times per rendered frame. The append result is unused
        // because nothing follows it.
        text.append(korean ? utf8(u8"네트워크 연결로 인한 프레임 손실: %.2f%%\n네트워크 지터로 인한 프레임 손실: %.2f%%\n"
                                  "평균 네트워크 지연: %s\n평균 디코딩 시간: %.2f ms\n평균 프레임 대기열 지연: %.2f ms\n"
                                  "평균 렌더링 시간 (모니터 V-sync 지연 포함): %.2f ms\n")
                           : "Frames dropped by your network connection: %.2f%%\n"
                             "Frames dropped due to network jitter: %.2f%%\nAverage network latency: %s\n"
                             "Average decoding time: %.2f ms\nAverage frame queue delay: %.2f ms\n"
                             "Average rendering time (including monitor V-sync latency): %.2f ms\n",
                    ratio(stats.framesLostInNetwork, stats.framesExpected) * 100.0,
                    ratio(stats.framesDroppedByPacer, stats.framesDecoded) * 100.0, latency,
                    ratio(stats.decodeMsSum, stats.framesDecoded), ratio(stats.queueMsSum, stats.framesRendered),
                    ratio(stats.renderMsSum, stats.framesRendered));
    }
}
