// Times the video pipeline at 1080p60 H.264 with software decoding, in a
// small window so that the rasterizer's draw stays small beside the
// pipeline's own work:
//  (a) the time the pipeline adds per frame: unit queued for the decoder ->
//      the renderer's present call, minus the time libavcodec spent decoding
//      that same frame (taken in the same run around the codec's send and
//      receive calls), median and p99, with where it goes (the decoding
//      thread's wake, the hand-over to the window's thread, texture upload);
//      the draw and present are reported beside it, not counted. Frames are
//      rendered where the program renders them: SDL's renderer on X11 (its
//      OpenGL backend too) draws on the window's thread, which "window-thread"
//      wakes as the stream window's loop does (platform::WindowEventWaiter);
//      a run fails when a frame is rendered on any other thread. For
//      comparison in the same run, "sdl-wait" waits with SDL's own event
//      wait, whose wake-up goes through the X server;
//  (b) with frame pacing on a 60 Hz vertical-blank source, what pacing adds:
//      decoded -> render start, in frame intervals, the draw apart; the units'
//      arrival phase against the vertical blank moves by a fifth of a frame
//      interval from one round to the next;
//  (c) the peak resident memory of this benchmark's process playing one
//      stream, from the window's creation on, with the session's overlay (its
//      statistics shown) as in a stream.
// Every run is a process of its own; the rounds interleave the modes and the
// summary gives the median and range over the rounds.
// Frame units arrive at 60 per second from a stand-in core, as from a host;
// each unit is read from the stream file just before it is handed over and
// freed once decoded, so the process holds only what a stream keeps queued.

#include "platform/vblank.h"
#include "platform/windowevents.h"
#include "streaming/overlaycontroller.h"
#include "streaming/video/corelink.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"
#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 600;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr int kWindowWidth = 160;
constexpr int kWindowHeight = 90;
constexpr int64_t kFrameNanos = 1000000000 / kFps;

double micros(Clock::time_point t)
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 1000.0;
}

// Per-frame timestamps (µs) of one run, indexed by frame number - 1. The
// decoding thread writes the decode fields, the rendering thread the others.
struct Timeline {
    explicit Timeline(size_t frames)
        : queued(frames), handedOver(frames), decodeTime(frames), decoded(frames), renderStart(frames),
          upload(frames), presentCall(frames), present(frames), presented(frames)
    {
    }
    std::vector<double> queued, handedOver, decodeTime, decoded, renderStart, upload, presentCall, present, presented;
};

// The frame the decoding thread works on and the one being rendered, for the
// timing wrappers below; -1 when none.
std::atomic<Timeline*> g_timeline{nullptr};
std::atomic<int> g_decoding{-1};
std::atomic<int> g_rendering{-1};
// Frames rendered off the thread that runs the window's loop.
std::atomic<int> g_offWindowThread{0};
SDL_threadID g_windowThread = 0;

template <typename F>
F realFunction(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}

// Timing wrappers around the library calls of the pipeline: the executable's
// definitions come first for every caller linked into it.
extern "C" int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet)
{
    static const auto real = realFunction<int (*)(AVCodecContext*, const AVPacket*)>("avcodec_send_packet");
    const auto start = Clock::now();
    const int result = real(context, packet);
    Timeline* timeline = g_timeline.load();
    const int index = g_decoding.load();
    if (timeline != nullptr && index >= 0) {
        timeline->decodeTime[(size_t)index] += micros(Clock::now()) - micros(start);
    }
    return result;
}

extern "C" int avcodec_receive_frame(AVCodecContext* context, AVFrame* frame)
{
    static const auto real = realFunction<int (*)(AVCodecContext*, AVFrame*)>("avcodec_receive_frame");
    const auto start = Clock::now();
    const int result = real(context, frame);
    const double end = micros(Clock::now());
    Timeline* timeline = g_timeline.load();
    const int index = g_decoding.load();
    if (timeline != nullptr && index >= 0) {
        timeline->decodeTime[(size_t)index] += end - micros(start);
        if (result == 0) {
            timeline->decoded[(size_t)index] = end;
        }
    }
    return result;
}

extern "C" int SDL_UpdateYUVTexture(SDL_Texture* texture, const SDL_Rect* rect, const Uint8* y, int yPitch,
                                    const Uint8* u, int uPitch, const Uint8* v, int vPitch)
{
    static const auto real =
        realFunction<int (*)(SDL_Texture*, const SDL_Rect*, const Uint8*, int, const Uint8*, int, const Uint8*, int)>(
            "SDL_UpdateYUVTexture");
    const auto start = Clock::now();
    const int result = real(texture, rect, y, yPitch, u, uPitch, v, vPitch);
    Timeline* timeline = g_timeline.load();
    const int index = g_rendering.load();
    if (timeline != nullptr && index >= 0) {
        timeline->upload[(size_t)index] = micros(Clock::now()) - micros(start);
    }
    return result;
}

namespace {

// Pixels of a row across the middle of the drawn picture, read back once from
// a frame halfway through, before its present: the stream must be on screen.
struct Probe {
    std::atomic<bool> done{false};
    int lit = 0;     // pixels brighter than black
    int colours = 0; // distinct values among them
};
Probe g_probe;

void probeRow(SDL_Renderer* renderer)
{
    int width = 0, height = 0;
    SDL_GetRendererOutputSize(renderer, &width, &height);
    std::vector<Uint32> row((size_t)width);
    const SDL_Rect rect{0, height / 2, width, 1};
    if (SDL_RenderReadPixels(renderer, &rect, SDL_PIXELFORMAT_ARGB8888, row.data(), width * 4) != 0) {
        return;
    }
    std::vector<Uint32> lit;
    for (Uint32 p : row) {
        if (((p >> 16) & 0xFF) > 32 || ((p >> 8) & 0xFF) > 32 || (p & 0xFF) > 32) {
            lit.push_back(p & 0xFFFFFF);
        }
    }
    g_probe.lit = (int)lit.size();
    std::sort(lit.begin(), lit.end());
    g_probe.colours = (int)(std::unique(lit.begin(), lit.end()) - lit.begin());
}

}

extern "C" void SDL_RenderPresent(SDL_Renderer* renderer)
{
    static const auto real = realFunction<void (*)(SDL_Renderer*)>("SDL_RenderPresent");
    if (g_rendering.load() >= kFrames / 2 && !g_probe.done.exchange(true)) {
        probeRow(renderer);
    }
    const auto start = Clock::now();
    real(renderer);
    Timeline* timeline = g_timeline.load();
    const int index = g_rendering.load();
    if (timeline != nullptr && index >= 0) {
        timeline->presentCall[(size_t)index] = micros(start);
        timeline->present[(size_t)index] = micros(Clock::now()) - micros(start);
    }
}

namespace {

std::vector<std::pair<size_t, size_t>> nalUnits(const std::vector<uint8_t>& stream)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); i++) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::pair<size_t, size_t>> nals; // offset, length
    for (size_t n = 0; n < starts.size(); n++) {
        const size_t end = n + 1 < starts.size() ? starts[n + 1] : stream.size();
        nals.emplace_back(starts[n], end - starts[n]);
    }
    return nals;
}

int nalType(const uint8_t* nal)
{
    return nal[nal[2] == 1 ? 3 : 4] & 0x1F;
}

// A frame unit: where its NAL units lie in the stream file; its bytes are
// read just before it is handed over and freed once the decoder is done.
struct Unit {
    size_t offset = 0;
    std::vector<std::pair<size_t, int>> nals; // offset in the unit, type
    size_t length = 0;
    std::vector<uint8_t> bytes;
    std::vector<FRAME_CHUNK> chunks;
    VIDEO_FRAME_UNIT unit{};
};

// Frame units of an H.264 stream written with access unit delimiters.
std::vector<std::unique_ptr<Unit>> indexUnits(const std::vector<uint8_t>& stream)
{
    std::vector<std::unique_ptr<Unit>> units;
    for (const auto& [offset, length] : nalUnits(stream)) {
        const int type = nalType(stream.data() + offset);
        if (type == 9 || units.empty()) {
            units.push_back(std::make_unique<Unit>());
            units.back()->offset = offset;
        }
        Unit& u = *units.back();
        u.nals.emplace_back(offset - u.offset, type);
        u.length = offset + length - u.offset;
    }
    return units;
}

void loadUnit(std::ifstream& file, Unit& u, uint32_t number)
{
    u.bytes.resize(u.length);
    file.seekg((std::streamoff)u.offset);
    file.read(reinterpret_cast<char*>(u.bytes.data()), (std::streamsize)u.length);
    u.chunks.assign(u.nals.size(), FRAME_CHUNK{});
    for (size_t i = 0; i < u.nals.size(); i++) {
        FRAME_CHUNK& c = u.chunks[i];
        const size_t end = i + 1 < u.nals.size() ? u.nals[i + 1].first : u.length;
        c.data = u.bytes.data() + u.nals[i].first;
        c.length = (int)(end - u.nals[i].first);
        const int type = u.nals[i].second;
        c.chunkType = type == 7 ? FRAME_CHUNK_SPS : type == 8 ? FRAME_CHUNK_PPS : FRAME_CHUNK_PICTURE_DATA;
        c.next = i + 1 < u.nals.size() ? &u.chunks[i + 1] : nullptr;
    }
    u.unit = VIDEO_FRAME_UNIT{};
    u.unit.chunkList = &u.chunks[0];
    u.unit.totalLength = (int)u.length;
    u.unit.frameNumber = number;
    u.unit.frameType = number == 1 ? 1 : 0;
    u.unit.presentationTime = (uint64_t)number * 1000; // the frame's pts becomes its number
}

// A core that releases one unit per frame interval and notes when the
// decoder took it.
class PacedCore : public IVideoCoreLink {
public:
    // Units arrive `phase` frame intervals after a 60 Hz vertical blank of
    // the monotonic clock's grid (the grid the vertical-blank stand-in keeps).
    PacedCore(std::vector<std::unique_ptr<Unit>>& units, const std::string& path, Timeline& timeline, double phase)
        : m_units(units), m_file(path, std::ios::binary), m_timeline(timeline), m_phase(phase)
    {
    }

    void start()
    {
        m_feeder = std::thread([this] {
            const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    Clock::now().time_since_epoch()).count();
            const int64_t first = (now / kFrameNanos + 2) * kFrameNanos + (int64_t)(m_phase * (double)kFrameNanos);
            uint32_t number = 0;
            for (auto& u : m_units) {
                loadUnit(m_file, *u, ++number);
                std::this_thread::sleep_until(
                    Clock::time_point(std::chrono::nanoseconds(first + (int64_t)(number - 1) * kFrameNanos)));
                const double queuedAt = micros(Clock::now());
                u->unit.arrivedUs = (uint64_t)queuedAt;
                u->unit.queuedUs = (uint64_t)queuedAt;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_timeline.queued[number - 1] = queuedAt;
                m_queue.push_back(u.get());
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
    void finishFrameUnit(VIDEO_FRAME_UNIT* unit, int status) override
    {
        if (status != 0) {
            m_refused++;
        }
        Unit& u = *m_units[unit->frameNumber - 1];
        std::vector<uint8_t>().swap(u.bytes);
        std::vector<FRAME_CHUNK>().swap(u.chunks);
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

    int refused() const { return m_refused; }

private:
    bool take(VIDEO_FRAME_UNIT** unit)
    {
        Unit& u = *m_units[m_queue.front()->unit.frameNumber - 1];
        m_queue.pop_front();
        *unit = &u.unit;
        const int index = (int)u.unit.frameNumber - 1;
        m_timeline.handedOver[(size_t)index] = micros(Clock::now());
        g_decoding.store(index);
        return true;
    }

    std::vector<std::unique_ptr<Unit>>& m_units;
    std::ifstream m_file;
    Timeline& m_timeline;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Unit*> m_queue;
    double m_phase;
    bool m_woken = false;
    int m_refused = 0;
    std::thread m_feeder;
};

// The SDL renderer, noting when each frame (by its pts) was presented.
class TimedSdlRenderer : public SdlRenderer {
public:
    TimedSdlRenderer(Overlay::OverlayController* overlay, Timeline* timeline)
        : SdlRenderer(overlay), m_timeline(timeline)
    {
    }
    void renderFrame(AVFrame* frame) override
    {
        const int64_t number = frame->pts;
        const bool known = number >= 1 && number <= (int64_t)m_timeline->presented.size();
        const size_t index = known ? (size_t)number - 1 : 0;
        if (known) {
            m_timeline->renderStart[index] = micros(Clock::now());
            g_rendering.store((int)index);
        }
        if (SDL_ThreadID() != g_windowThread) {
            g_offWindowThread++;
        }
        SdlRenderer::renderFrame(frame);
        g_rendering.store(-1);
        if (known) {
            m_timeline->presented[index] = micros(Clock::now());
        }
    }

private:
    Timeline* m_timeline;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t)(p * (double)(values.size() - 1) + 0.5))];
}

struct Series {
    const char* key; // the summary's name for the figure
    const char* name;
    std::vector<double> values;
};

struct RunResult {
    Series added{"pipeline", "queued -> present call, minus decoding (the pipeline's own)", {}};
    Series decodeWake{"decoder-wake", "  queued -> taken by the decoding thread, idle before", {}};
    Series handOver{"hand-over", "  decoded -> render start, renderer idle (hand-over alone)", {}};
    Series upload{"upload", "  texture upload", {}};
    Series decoderRest{"decoder-rest", "  taken -> decoded, minus decoding (the decoding thread's own)", {}};
    Series rendererRest{"renderer-rest", "  render start -> present call, minus the upload", {}};
    Series waiting{"decoded-to-render", "decoded -> render start (queues, wake-ups, pacing)", {}};
    Series decode{"decode", "decoding in libavcodec (not counted)", {}};
    Series present{"draw", "draw and present (not counted)", {}};
    Series toPresent{"decoded-to-presented", "decoded -> presented", {}};
    int presented = 0;
    int outOfOrder = 0;
    int refused = 0;
    uint32_t droppedByPacer = 0;
};

RunResult runPipeline(SDL_Window* window, Overlay::OverlayController* overlay, std::vector<std::unique_ptr<Unit>>& units,
                      const std::string& path, bool pacing, bool sdlWait, double phase)
{
    Timeline timeline(units.size());
    PacedCore core(units, path, timeline, phase);
    RendererFactories factories = defaultRendererFactories(overlay);
    factories.makeSdl = [overlay, &timeline]() -> IFFmpegRenderer* { return new TimedSdlRenderer(overlay, &timeline); };

    auto decoder = std::make_unique<FFmpegVideoDecoder>(false, &core, overlay, factories);
    DECODER_PARAMETERS params{};
    params.window = window;
    params.videoDecoderSelection = VDS_FORCE_SOFTWARE;
    params.videoFormat = VFMT_H264;
    params.width = kWidth;
    params.height = kHeight;
    params.frameRate = kFps;
    params.enableFramePacing = pacing;
    RunResult result;
    g_windowThread = SDL_ThreadID();
    if (!decoder->initialize(&params)) {
        fprintf(stderr, "the decoder did not initialise\n");
        return result;
    }

    g_timeline.store(&timeline);
    // The stream window's loop waits this way.
    std::optional<platform::WindowEventWaiter> waiter;
    if (!sdlWait) {
        waiter.emplace(window);
    }
    core.start();
    const auto end = Clock::now() + std::chrono::milliseconds(1000 * kFrames / kFps + 1500);
    while (Clock::now() < end) {
        SDL_Event event;
        const bool got = sdlWait ? SDL_WaitEventTimeout(&event, 5) != 0 : waiter->waitEvent(&event, 5);
        if (got && event.type == SDL_USEREVENT && event.user.code == 0) {
            decoder->drawOnMainThread();
        }
    }
    const DECODE_STATS_WINDOW stats = decoder->currentStats();
    result.droppedByPacer = decoder->sessionTotals().framesDroppedByPacer + stats.framesDroppedByPacer;
    decoder.reset();
    g_timeline.store(nullptr);
    g_decoding.store(-1);

    double lastPresented = 0;
    for (size_t i = 1; i < units.size(); i++) { // the first frame waits for the window's set-up
        const Timeline& t = timeline;
        if (t.presented[i] == 0) {
            continue;
        }
        if (t.queued[i] == 0 || t.handedOver[i] == 0 || t.decoded[i] == 0 || t.presentCall[i] == 0 ||
            t.presented[i] < lastPresented) {
            result.outOfOrder++;
            continue;
        }
        if (lastPresented < t.decoded[i]) {
            // Nothing was being rendered when this frame came out of the decoder.
            result.handOver.values.push_back(t.renderStart[i] - t.decoded[i]);
        }
        lastPresented = t.presented[i];
        result.added.values.push_back(t.presentCall[i] - t.queued[i] - t.decodeTime[i]);
        if (t.decoded[i - 1] != 0 && t.decoded[i - 1] < t.queued[i]) {
            // The decoding thread was idle when the unit was queued.
            result.decodeWake.values.push_back(t.handedOver[i] - t.queued[i]);
        }
        result.decode.values.push_back(t.decodeTime[i]);
        result.waiting.values.push_back(t.renderStart[i] - t.decoded[i]);
        result.upload.values.push_back(t.upload[i]);
        result.decoderRest.values.push_back(t.decoded[i] - t.handedOver[i] - t.decodeTime[i]);
        result.rendererRest.values.push_back(t.presentCall[i] - t.renderStart[i] - t.upload[i]);
        result.present.values.push_back(t.present[i]);
        result.toPresent.values.push_back(t.presented[i] - t.decoded[i]);
        result.presented++;
    }
    result.refused = core.refused();
    return result;
}

void printSeries(const Series& s)
{
    const double interval = 1000000.0 / kFps;
    const double median = percentile(s.values, 0.5), p99 = percentile(s.values, 0.99);
    printf("  %-60s median %6.0f us, p99 %6.0f us (%.3f / %.3f frame intervals; %zu frames)\n", s.name, median,
           p99, median / interval, p99 / interval, s.values.size());
    // For the summary over the rounds.
    printf("#figure %s %.1f %.1f\n", s.key, median, p99);
}

// False when the run did not show the stream: too few frames presented,
// units refused, frames presented out of order or rendered off the window's
// thread.
bool report(const char* name, const RunResult& r)
{
    printf("%s: %d frames presented, %d refused, %u dropped by the pacer, %d out of order, %d rendered off the "
           "window's thread\n",
           name, r.presented, r.refused, r.droppedByPacer, r.outOfOrder, g_offWindowThread.load());
    for (const Series* s : {&r.added, &r.decodeWake, &r.decoderRest, &r.handOver, &r.upload, &r.rendererRest, &r.waiting, &r.decode, &r.present,
                            &r.toPresent}) {
        printSeries(*s);
    }
    printf("  picture probe halfway: %s, %d of its row's pixels lit in %d colours\n",
           g_probe.done.load() ? "taken" : "not taken", g_probe.lit, g_probe.colours);
    printf("#figure presented %d %d\n", r.presented, r.presented);
    // Frames the pacer drops are its choice; a quarter shown is the least a working pipeline shows here.
    // The test picture's middle row is lit over most of its width and in many colours.
    return r.presented >= kFrames / 4 && r.refused == 0 && r.outOfOrder == 0 && g_offWindowThread.load() == 0 &&
           g_probe.done.load() &&
           g_probe.lit >= kWindowWidth / 2 && g_probe.colours >= 8;
}

// The process's resident size (kB) in /proc/self/status: VmRSS now, or
// VmHWM, the kernel's peak.
long residentKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

// Samples the resident size every 5 ms besides the kernel's own peak, which
// is kept up to date only now and then.
class PeakSampler {
public:
    PeakSampler()
    {
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_stop) {
                m_peak = std::max(m_peak, residentKb("VmRSS"));
                m_wake.wait_for(lock, std::chrono::milliseconds(5));
            }
        });
    }
    ~PeakSampler()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    long peakKb()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::max(m_peak, residentKb("VmHWM"));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    long m_peak = 0;
    std::thread m_thread;
};

// One stream in this process, as a stream process plays one.
int playStream(const std::string& path, const std::string& mode, double phase)
{
    const bool pacing = mode == "paced";
    std::vector<std::unique_ptr<Unit>> units;
    {
        std::ifstream file(path, std::ios::binary);
        const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        units = indexUnits(stream);
    }
    if (units.size() != (size_t)kFrames) {
        fprintf(stderr, "the stream holds %zu frames, not %d\n", units.size(), kFrames);
        return 1;
    }

    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_WARN);
    // The peak counts from here: reading the stream's index above is the bench's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    PeakSampler sampler;
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        fprintf(stderr, "SDL_Init: %s (run under xvfb-run)\n", SDL_GetError());
        return 1;
    }
    SDL_Window* window = SDL_CreateWindow("bench", 0, 0, kWindowWidth, kWindowHeight, SDL_WINDOW_BORDERLESS);
    if (window == nullptr) {
        fprintf(stderr, "SDL_CreateWindow: %s\n", SDL_GetError());
        return 1;
    }
    bool shown;
    {
        // As in a session: one overlay controller, statistics shown.
        Overlay::OverlayController overlay;
        overlay.enableSlot(Overlay::SlotStatistics, true);
        if (pacing) {
            platform::setDisplayKernelEmulation(true);
        }
        const std::string title =
            pacing ? "(b) paced to a 60 Hz vertical blank, units " + std::to_string(phase) + " frame intervals after it"
                   : "(a) unpaced, window's thread, " + std::string(mode == "sdl-wait" ? "SDL's event wait"
                                                                                        : "the window's waiter");
        shown = report(title.c_str(), runPipeline(window, &overlay, units, path, pacing, mode == "sdl-wait", phase));
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
    const double peakMb = (double)sampler.peakKb() / 1024.0;
    printf("  (c) peak resident memory of this process: %.1f MB\n#figure peak-mb %.1f %.1f\n", peakMb, peakMb,
           peakMb);
    fflush(stdout);
    if (!shown) {
        fprintf(stderr, "the pipeline did not show the stream as it should\n");
        return 1;
    }
    return 0;
}

double loadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Figure -> (median, p99) of each round, per mode.
using Figures = std::map<std::string, std::vector<std::pair<double, double>>>;

void printSummary(const char* mode, const Figures& figures)
{
    printf("%s, over %zu rounds: median and range of the rounds' figures\n", mode,
           figures.empty() ? (size_t)0 : figures.begin()->second.size());
    for (const auto& [key, rounds] : figures) {
        std::vector<double> medians, p99s;
        for (const auto& [median, p99] : rounds) {
            medians.push_back(median);
            p99s.push_back(p99);
        }
        std::sort(medians.begin(), medians.end());
        std::sort(p99s.begin(), p99s.end());
        printf("  %-22s median %8.1f (%8.1f - %8.1f), p99 %8.1f (%8.1f - %8.1f)\n", key.c_str(),
               medians[medians.size() / 2], medians.front(), medians.back(), p99s[p99s.size() / 2], p99s.front(),
               p99s.back());
    }
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 &&
        (args[1] == "window-thread" || args[1] == "sdl-wait" || args[1] == "paced")) {
        return playStream(args[2].toStdString(), args[1].toStdString(), args[3].toDouble());
    }
    const int rounds = args.size() > 1 ? args[1].toInt() : 5;
    if (rounds < 1) {
        fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }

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
    printf("1080p60 H.264, %d frames, %lld bytes, %d decoder threads, %dx%d window; each run a process of its own, "
           "%d rounds\n",
           kFrames, (long long)QFileInfo(path).size(), std::min(SDL_GetCPUCount(), 4), kWindowWidth, kWindowHeight,
           rounds);
    fflush(stdout);

    const char* const modes[] = {"window-thread", "sdl-wait", "paced"};
    std::map<std::string, Figures> figures;
    int failed = 0;
    for (int round = 0; round < rounds; round++) {
        for (const char* mode : modes) {
            const double phase = (double)round / (double)rounds;
            QProcess stream;
            stream.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            stream.start(QCoreApplication::applicationFilePath(), {mode, path, QString::number(phase)});
            const bool finished = stream.waitForFinished(120000);
            const QList<QByteArray> lines = stream.readAllStandardOutput().split('\n');
            printf("round %d, load average %.2f\n", round + 1, loadAverage());
            for (const QByteArray& line : lines) {
                if (line.startsWith("#figure ")) {
                    const QList<QByteArray> parts = line.split(' ');
                    if (parts.size() == 4) {
                        figures[mode][parts[1].toStdString()].emplace_back(parts[2].toDouble(), parts[3].toDouble());
                    }
                } else if (!line.isEmpty()) {
                    printf("%s\n", line.constData());
                }
            }
            fflush(stdout);
            if (!finished || stream.exitStatus() != QProcess::NormalExit || stream.exitCode() != 0) {
                fprintf(stderr, "the %s stream failed\n", mode);
                failed++;
            }
        }
    }
    printf("\nsummary, load average %.2f (us; peak-mb in MB; presented in frames)\n", loadAverage());
    for (const char* mode : modes) {
        printSummary(mode, figures[mode]);
    }
    printf("goals: unpaced pipeline p99 <= 1000 us; paced decoded-to-render p99 <= %.0f us (one frame interval)\n",
           1000000.0 / kFps);
    return failed == 0 ? 0 : 1;
}
