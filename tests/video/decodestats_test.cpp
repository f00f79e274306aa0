// The decoder's statistics: accumulation of windows and the overlay and log
// texts in English and Korean.

#include "streaming/video/ffmpeg-renderers/decodestats.h"
#include "streaming/video/decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each average and percentage in the expected texts follows from these counts: latency fields are
// tenths of a millisecond (20, 45 and 1800/60 = 30 read 2.0/4.5/3.0), network loss is 4 of 64
// expected = 6.25%, pacer drops are 8 of 58 decoded = 13.79%, decode time is 116/58 = 2.00 ms, and
// queue and render times divide by the 50 rendered (0.50 and 4.00 ms).
DECODE_STATS_WINDOW sampleWindow()
{
    DECODE_STATS_WINDOW w{};
    w.framesReceived = 60;
    w.framesDecoded = 58;
    w.framesRendered = 50;
    w.framesExpected = 64;
    w.framesLostInNetwork = 4;
    w.framesDroppedByPacer = 8;
    w.hostLatencyMin = 20;
    w.hostLatencyMax = 45;
    w.hostLatencySum = 1800;
    w.hostLatencySamples = 60;
    w.decodeMsSum = 116;
    w.queueMsSum = 25;
    w.renderMsSum = 200;
    w.rttMs = 12;
    w.rttVarianceMs = 3;
    w.fpsExpected = 64;
    w.fpsReceived = 60;
    w.fpsDecoded = 58;
    w.fpsRendered = 50;
    return w;
}

std::string format(const DECODE_STATS_WINDOW& w, bool korean, int capacity = 2048, bool hasCodec = true)
{
    StatsTextContext context;
    context.hasCodec = hasCodec;
    context.width = 1920;
    context.height = 1080;
    context.videoFormat = VFMT_H264;
    // The 0x7f fill shows up as stray bytes in the result if the formatter leaves any byte before
    // its terminator unwritten; the copy through c_str() stops at the first NUL it writes.
    std::string text(capacity, '\x7f');
    formatDecodeStats(w, context, text.data(), capacity, korean);
    return std::string(text.c_str());
}

TEST(DecodeStats, EnglishText)
{
    EXPECT_EQ(format(sampleWindow(), false),
              "Video stream: 1920x1080 64.00 FPS (Codec: H.264)\n"
              "Incoming frame rate from network: 60.00 FPS\n"
              "Decoding frame rate: 58.00 FPS\n"
              "Rendering frame rate: 50.00 FPS\n"
              "Host processing latency min/max/average: 2.0/4.5/3.0 ms\n"
              "Frames dropped by your network connection: 6.25%\n"
              "Frames dropped due to network jitter: 13.79%\n"
              "Average network latency: 12 ms (variance: 3 ms)\n"
              "Average decoding time: 2.00 ms\n"
              "Average frame queue delay: 0.50 ms\n"
              "Average rendering time (including monitor V-sync latency): 4.00 ms\n");
}

TEST(DecodeStats, KoreanText)
{
    DECODE_STATS_WINDOW w = sampleWindow();
    // A zero round-trip time prints a word in place of the latency and variance figures.
    w.rttMs = 0;
    EXPECT_EQ(format(w, true),
              "비디오 스트림: 1920x1080 64.00 FPS (코덱: H.264)\n"
              "네트워크 수신 프레임 속도: 60.00 FPS\n"
              "디코딩 프레임 속도: 58.00 FPS\n"
              "렌더링 프레임 속도: 50.00 FPS\n"
              "호스트 처리 지연 최소/최대/평균: 2.0/4.5/3.0 ms\n"
              "네트워크 연결로 인한 프레임 손실: 6.25%\n"
              "네트워크 지터로 인한 프레임 손실: 13.79%\n"
              "평균 네트워크 지연: 없음\n"
              "평균 디코딩 시간: 2.00 ms\n"
              "평균 프레임 대기열 지연: 0.50 ms\n"
              "평균 렌더링 시간 (모니터 V-sync 지연 포함): 4.00 ms\n");
}

TEST(DecodeStats, SectionsFollowTheirCounters)
{
    // Nothing rendered: only the frame-rate and host-latency lines.
    DECODE_STATS_WINDOW noneRendered = sampleWindow();
    noneRendered.framesRendered = 0;
    // Passing hasCodec false drops the stream line, and zero frames rendered drops the drop,
    // network latency and timing sections.
    const std::string text = format(noneRendered, false, 2048, false);
    EXPECT_EQ(text.find("Video stream"), std::string::npos) << "no codec, no stream line";
    EXPECT_NE(text.find("Incoming frame rate"), std::string::npos);
    EXPECT_NE(text.find("Host processing latency"), std::string::npos);
    EXPECT_EQ(text.find("Frames dropped"), std::string::npos);

    // An all-zero window prints no lines at all.
    DECODE_STATS_WINDOW empty{};
    EXPECT_EQ(format(empty, false), "");
}

TEST(DecodeStats, ZeroDenominatorsPrintZero)
{
    // Frames rendered from an earlier window, none expected or decoded in this one.
    DECODE_STATS_WINDOW w{};
    // With framesExpected and framesDecoded both zero, each percentage and the decode average must
    // print 0.00 rather than NaN or infinity.
    w.framesRendered = 2;
    w.framesLostInNetwork = 1;
    w.framesDroppedByPacer = 1;
    w.decodeMsSum = 9;
    const std::string text = format(w, false);
    EXPECT_NE(text.find("Frames dropped by your network connection: 0.00%"), std::string::npos) << text;
    EXPECT_NE(text.find("Frames dropped due to network jitter: 0.00%"), std::string::npos);
    EXPECT_NE(text.find("Average decoding time: 0.00 ms"), std::string::npos);
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
}

TEST(DecodeStats, TextStopsAtTheFirstSegmentThatDoesNotFit)
{
    const std::string full = format(sampleWindow(), false);
    // The capacity of firstLine + 10 leaves room for the first line but not for the whole second
    // one, which is longer than ten bytes. A capacity of 5 cannot hold even the first line, so
    // nothing is printed.
    const size_t firstLine = full.find('\n') + 1;
    // Room for the first segment only: the second is left out entirely.
    const std::string cut = format(sampleWindow(), false, (int)firstLine + 10);
    EXPECT_EQ(cut, full.substr(0, firstLine));
    EXPECT_EQ(format(sampleWindow(), false, 5), "");
}

TEST(DecodeStats, AccumulationKeepsTheSmallestNonZeroMinimum)
{
    struct MinCase {
        uint16_t dst, src, expected;
    };
    // Zero counts as "no sample", so a minimum of zero on either side yields the other side's
    // value; only two non-zero values are compared.
    const MinCase cases[] = {{0, 7, 7}, {7, 0, 7}, {9, 4, 4}, {4, 9, 4}, {0, 0, 0}};
    for (const MinCase& c : cases) {
        DECODE_STATS_WINDOW src{}, dst{};
        src.hostLatencyMin = c.src;
        dst.hostLatencyMin = c.dst;
        accumulateDecodeStats(src, dst, 0, 0, 1000);
        EXPECT_EQ(dst.hostLatencyMin, c.expected) << c.dst << " + " << c.src;
    }

    DECODE_STATS_WINDOW src = sampleWindow(), dst{};
    src.windowStartTick = 1000;
    // The window runs from tick 1000 to 3000, i.e. 2000 ms, so 60 received frames give 30 FPS and
    // 50 rendered give 25 FPS. The third argument becomes rttMs.
    accumulateDecodeStats(src, dst, 30, 5, 3000);
    EXPECT_EQ(dst.windowStartTick, 1000u) << "an empty destination takes the source's start";
    EXPECT_FLOAT_EQ(dst.fpsReceived, 30.0f);
    EXPECT_FLOAT_EQ(dst.fpsRendered, 25.0f);
    EXPECT_EQ(dst.rttMs, 30u);
    EXPECT_EQ(dst.hostLatencyMax, 45);

    // No time has passed: rates read 0 rather than infinity.
    DECODE_STATS_WINDOW instant{};
    src.windowStartTick = 5000;
    // Start and current tick are equal, so the elapsed time is zero and the rates stay 0.
    accumulateDecodeStats(src, instant, 0, 0, 5000);
    EXPECT_EQ(instant.fpsReceived, 0.0f);
}

TEST(DecodeStats, CodecNames)
{
    EXPECT_STREQ(statsCodecName(VFMT_HEVC_10BIT, true, false), "HEVC 10-bit HDR");
    EXPECT_STREQ(statsCodecName(VFMT_AV1_444_10BIT, false, false), "AV1 10-bit SDR 4:4:4");
    // 0x3 matches no known format. The third argument selects the Korean text and the second adds
    // HDR rather than SDR.
    EXPECT_STREQ(statsCodecName(0x3, false, false), "UNKNOWN");
    EXPECT_STREQ(statsCodecName(0x3, false, true), "알 수 없음");
}

}
