// Times the video pipeline at 1080p60 H.264 with software decoding:
//  (a) the time the pipeline adds per frame (unit handed over -> frame
//      presented, minus the decode time of the same frame with bare
//      libavcodec, measured in the same run), median and p99;
//  (b) with frame pacing on a 60 Hz vertical-blank source, the time from the
//      decoded frame to its presentation;
//  (c) the process's peak resident memory.
// Frame units arrive at 60 per second from a stand-in core, as from a host.

#include "platform/vblank.h"
#include "streaming/video/corelink.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"
#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"

#include <QProcess>
#include <QTemporaryDir>

#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 600;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;

double micros(Clock::time_point t)
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 1000.0;
}

std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& stream)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); i++) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> nals;
    for (size_t n = 0; n < starts.size(); n++) {
        const size_t end = n + 1 < starts.size() ? starts[n + 1] : stream.size();
        nals.emplace_back(stream.begin() + (long)starts[n], stream.begin() + (long)end);
    }
    return nals;
}

int nalType(const std::vector<uint8_t>& nal)
{
    return nal[nal[2] == 1 ? 3 : 4] & 0x1F;
}

struct Unit {
    std::vector<std::vector<uint8_t>> nals;
    std::vector<FRAME_CHUNK> chunks;
    VIDEO_FRAME_UNIT unit{};
};

// Frame units of an H.264 stream written with access unit delimiters.
std::vector<std::unique_ptr<Unit>> makeUnits(const std::vector<uint8_t>& stream)
{
    std::vector<std::unique_ptr<Unit>> units;
    for (std::vector<uint8_t>& nal : nalUnits(stream)) {
        if (nalType(nal) == 9 || units.empty()) {
            units.push_back(std::make_unique<Unit>());
        }
        units.back()->nals.push_back(std::move(nal));
    }
    uint32_t number = 0;
    for (auto& u : units) {
        u->chunks.resize(u->nals.size());
        int total = 0;
        for (size_t i = 0; i < u->nals.size(); i++) {
            FRAME_CHUNK& c = u->chunks[i];
            c = FRAME_CHUNK{};
            c.data = u->nals[i].data();
            c.length = (int)u->nals[i].size();
            const int type = nalType(u->nals[i]);
            c.chunkType = type == 7 ? FRAME_CHUNK_SPS : type == 8 ? FRAME_CHUNK_PPS : FRAME_CHUNK_PICTURE_DATA;
            c.next = i + 1 < u->nals.size() ? &u->chunks[i + 1] : nullptr;
            total += c.length;
        }
        u->unit.chunkList = &u->chunks[0];
        u->unit.totalLength = total;
        u->unit.frameNumber = ++number;
        u->unit.frameType = number == 1 ? 1 : 0;
        u->unit.presentationTime = (uint64_t)number * 1000; // the frame's pts becomes its number
    }
    return units;
}

// A core that releases one unit per frame interval and notes when the
// decoder took it.
class PacedCore : public IVideoCoreLink {
public:
    explicit PacedCore(std::vector<std::unique_ptr<Unit>>& units) : m_units(units), m_handedOver(units.size()) {}

    void start()
    {
        m_feeder = std::thread([this] {
            auto next = Clock::now();
            for (auto& u : m_units) {
                std::this_thread::sleep_until(next);
                next += std::chrono::microseconds(1000000 / kFps);
                const uint64_t now = (uint64_t)micros(Clock::now());
                u->unit.arrivedUs = now;
                u->unit.queuedUs = now;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queue.push_back(&u->unit);
                m_changed.notify_all();
            }
        });
    }

    ~PacedCore() override
    {
        if (m_feeder.joinable()) {
            m_feeder.join();
        }
    }

    bool takeFrameUnitBlocking(VIDEO_FRAME_UNIT** unit) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_woken || !m_queue.empty(); });
        if (m_woken) {
            m_woken = false;
            return false;
        }
        return take(unit);
    }
    bool tryTakeFrameUnit(VIDEO_FRAME_UNIT** unit) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_queue.empty() && take(unit);
    }
    void finishFrameUnit(VIDEO_FRAME_UNIT*, int status) override
    {
        if (status != 0) {
            m_refused++;
        }
    }
    void wakeFrameUnitTaker() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
        m_changed.notify_all();
    }
    void askHostForIdr() override {}
    uint64_t monotonicMicros() override { return (uint64_t)micros(Clock::now()); }
    bool hostHdrEnabled() override { return false; }
    bool copyHostHdrInfo(HOST_HDR_INFO*) override { return false; }
    bool controlChannelRtt(uint32_t*, uint32_t*) override { return false; }

    double handedOverAt(size_t index) const { return m_handedOver[index]; }
    int refused() const { return m_refused; }

private:
    bool take(VIDEO_FRAME_UNIT** unit)
    {
        *unit = m_queue.front();
        m_queue.pop_front();
        m_handedOver[(*unit)->frameNumber - 1] = micros(Clock::now());
        return true;
    }

    std::vector<std::unique_ptr<Unit>>& m_units;
    std::vector<double> m_handedOver;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<VIDEO_FRAME_UNIT*> m_queue;
    bool m_woken = false;
    int m_refused = 0;
    std::thread m_feeder;
};

// The SDL renderer, noting when each frame (by its pts) was presented.
class TimedSdlRenderer : public SdlRenderer {
public:
    TimedSdlRenderer(std::vector<double>* presented, std::vector<double>* renderTimes)
        : m_presented(presented), m_renderTimes(renderTimes)
    {
    }
    void renderFrame(AVFrame* frame) override
    {
        const int64_t number = frame->pts;
        const double start = micros(Clock::now());
        SdlRenderer::renderFrame(frame);
        const double end = micros(Clock::now());
        if (number >= 1 && number <= (int64_t)m_presented->size()) {
            (*m_presented)[(size_t)number - 1] = end;
            (*m_renderTimes)[(size_t)number - 1] = end - start;
        }
    }

private:
    std::vector<double>* m_presented;
    std::vector<double>* m_renderTimes;
};

// Bare libavcodec with the decoder's settings: the decode time of every frame.
std::vector<double> bareDecodeTimes(const std::vector<std::unique_ptr<Unit>>& units)
{
    std::vector<double> times;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    context->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = std::min(SDL_GetCPUCount(), 4);
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> joined;
    for (const auto& u : units) {
        joined.clear();
        for (const auto& nal : u->nals) {
            joined.insert(joined.end(), nal.begin(), nal.end());
        }
        packet->data = joined.data();
        packet->size = (int)joined.size();
        const auto start = Clock::now();
        avcodec_send_packet(context, packet);
        avcodec_receive_frame(context, frame);
        times.push_back(micros(Clock::now()) - micros(start));
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return times;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t)(p * (double)(values.size() - 1) + 0.5))];
}

struct RunResult {
    std::vector<double> added; // per presented frame, µs
    std::vector<double> render; // the SDL renderer's own upload, draw and present
    std::vector<double> rest;   // added minus the renderer's time: hand-over, queues, waits
    int presented = 0;
    int refused = 0;
    uint32_t droppedByPacer = 0;
};

RunResult runPipeline(SDL_Window* window, std::vector<std::unique_ptr<Unit>>& units, const std::vector<double>& decode,
                      bool pacing)
{
    std::vector<double> presented(units.size(), 0.0);
    std::vector<double> renderTimes(units.size(), 0.0);
    PacedCore core(units);
    RendererFactories factories = defaultRendererFactories(nullptr);
    factories.makeSdl = [&presented, &renderTimes]() -> IFFmpegRenderer* { return new TimedSdlRenderer(&presented, &renderTimes); };

    auto decoder = std::make_unique<FFmpegVideoDecoder>(false, &core, nullptr, factories);
    DECODER_PARAMETERS params{};
    params.window = window;
    params.videoDecoderSelection = VDS_FORCE_SOFTWARE;
    params.videoFormat = VFMT_H264;
    params.width = kWidth;
    params.height = kHeight;
    params.frameRate = kFps;
    params.enableFramePacing = pacing;
    RunResult result;
    if (!decoder->initialize(&params)) {
        fprintf(stderr, "the decoder did not initialise\n");
        return result;
    }

    core.start();
    const auto end = Clock::now() + std::chrono::milliseconds(1000 * kFrames / kFps + 1500);
    while (Clock::now() < end) {
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, 5) && event.type == SDL_USEREVENT && event.user.code == 0) {
            decoder->drawOnMainThread();
        }
    }
    const DECODE_STATS_WINDOW stats = decoder->currentStats();
    result.droppedByPacer = decoder->sessionTotals().framesDroppedByPacer + stats.framesDroppedByPacer;
    decoder.reset();

    for (size_t i = 1; i < units.size(); i++) { // the first frame waits for the window's set-up
        if (presented[i] > 0 && core.handedOverAt(i) > 0) {
            const double added = presented[i] - core.handedOverAt(i) - decode[i];
            result.added.push_back(added);
            result.render.push_back(renderTimes[i]);
            result.rest.push_back(added - renderTimes[i]);
            result.presented++;
        }
    }
    result.refused = core.refused();
    return result;
}

void report(const char* name, const RunResult& r, double baselineMedian)
{
    const double interval = 1000000.0 / kFps;
    const double median = percentile(r.added, 0.5), p99 = percentile(r.added, 0.99);
    printf("%s: %d frames presented, %d refused, %u dropped by the pacer\n", name, r.presented, r.refused,
           r.droppedByPacer);
    printf("  added per frame: median %.0f us, p99 %.0f us (%.3f / %.3f of a frame interval; "
           "%.2f / %.2f x the bare decode median)\n",
           median, p99, median / interval, p99 / interval, median / baselineMedian, p99 / baselineMedian);
    printf("  of which in the SDL renderer (upload, draw, present): median %.0f us, p99 %.0f us\n",
           percentile(r.render, 0.5), percentile(r.render, 0.99));
    printf("  the rest (hand-over, queues, pacing waits): median %.0f us, p99 %.0f us (%.3f / %.3f of a frame "
           "interval)\n",
           percentile(r.rest, 0.5), percentile(r.rest, 0.99), percentile(r.rest, 0.5) / interval,
           percentile(r.rest, 0.99) / interval);
}

}

int main()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("stream.h264");
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            QString("testsrc2=s=%1x%2:r=%3").arg(kWidth).arg(kHeight).arg(kFps), "-frames:v",
                            QString::number(kFrames), "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                            "-pix_fmt", "yuv420p", "-b:v", "20M", "-x264-params",
                            "ref=1:bframes=0:keyint=10000:slices=4", "-bsf:v", "h264_metadata=aud=insert", "-f",
                            "h264", path});
    if (!ffmpeg.waitForFinished(300000) || ffmpeg.exitCode() != 0) {
        fprintf(stderr, "the ffmpeg tool could not make the test stream\n");
        return 1;
    }
    std::ifstream file(path.toStdString(), std::ios::binary);
    std::vector<uint8_t> stream{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto units = makeUnits(stream);
    printf("1080p60 H.264, %zu frames, %zu bytes, %d decoder threads\n", units.size(), stream.size(),
           std::min(SDL_GetCPUCount(), 4));
    // The units hold their own copy; what stays is what a stream keeps queued at most.
    std::vector<uint8_t>().swap(stream);

    const std::vector<double> decode = bareDecodeTimes(units);
    const double baselineMedian = percentile(decode, 0.5);
    printf("baseline, bare libavcodec decode: median %.0f us, p99 %.0f us\n", baselineMedian,
           percentile(decode, 0.99));

    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_WARN);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        fprintf(stderr, "SDL_Init: %s (run under xvfb-run)\n", SDL_GetError());
        return 1;
    }
    SDL_Window* window = SDL_CreateWindow("bench", 0, 0, 1280, 720, SDL_WINDOW_BORDERLESS);
    if (window == nullptr) {
        fprintf(stderr, "SDL_CreateWindow: %s\n", SDL_GetError());
        return 1;
    }

    report("(a) unpaced", runPipeline(window, units, decode, false), baselineMedian);

    platform::setDisplayKernelEmulation(true);
    report("(b) paced to a 60 Hz vertical blank", runPipeline(window, units, decode, true), baselineMedian);

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("(c) peak resident memory: %.1f MB\n", (double)usage.ru_maxrss / 1024.0);

    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
