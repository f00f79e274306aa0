#pragma once

// Shared by the video tests: SDL log capture, frame units built from Annex B
// bytes, a fake streaming core and scriptable renderers.

#include "streaming/video/corelink.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace videotest {

// Collects SDL log lines while alive.
class SdlLogCapture {
public:
    SdlLogCapture();
    ~SdlLogCapture();
    std::vector<std::string> lines();
    bool contains(const std::string& text);
    int count(const std::string& text);

private:
    static void output(void* self, int category, SDL_LogPriority priority, const char* message);
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    SDL_LogOutputFunction m_previous = nullptr;
    void* m_previousData = nullptr;
};

// NAL units of an Annex B stream, each with its start code.
std::vector<std::vector<uint8_t>> splitNalUnits(const std::vector<uint8_t>& stream);
// H.264 / HEVC NAL unit type of a unit that starts with a start code.
int h264NalType(const std::vector<uint8_t>& nal);

// A frame unit that owns its chunks.
struct OwnedUnit {
    VIDEO_FRAME_UNIT unit{};
    std::vector<std::unique_ptr<FRAME_CHUNK>> chunks;
    std::vector<std::vector<uint8_t>> bytes;
};
// One unit of H.264 NAL units (SPS chunks typed as such), or of one opaque chunk.
std::unique_ptr<OwnedUnit> makeUnit(const std::vector<std::vector<uint8_t>>& nals, uint32_t frameNumber, bool idr,
                                    bool h264 = true);

// Access units of an H.264 stream written with access unit delimiters.
std::vector<std::vector<std::vector<uint8_t>>> splitAccessUnits(const std::vector<uint8_t>& stream);

// Runs the ffmpeg tool; empty on success, else its output.
std::string runFfmpeg(const std::vector<std::string>& arguments);
std::vector<uint8_t> readFile(const std::string& path);

// A streaming core the test feeds by hand.
class FakeCore : public IVideoCoreLink {
public:
    void push(OwnedUnit* unit);
    bool takeFrameUnitBlocking(VIDEO_FRAME_UNIT** unit) override;
    bool tryTakeFrameUnit(VIDEO_FRAME_UNIT** unit) override;
    void finishFrameUnit(VIDEO_FRAME_UNIT* unit, int status) override;
    void wakeFrameUnitTaker() override;
    void askHostForIdr() override { idrRequests++; }
    uint64_t monotonicMicros() override;
    bool hostHdrEnabled() override { return false; }
    bool copyHostHdrInfo(HOST_HDR_INFO*) override { return false; }
    bool controlChannelRtt(uint32_t* rtt, uint32_t* variance) override;
    void noteFrameReceived() override { framesNoted++; }

    // Waits until `count` units were finished, at most `timeoutMs`.
    bool waitForFinished(size_t count, int timeoutMs);
    std::vector<int> statuses();

    std::atomic<int> idrRequests{0};
    std::atomic<int> framesNoted{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<VIDEO_FRAME_UNIT*> m_queue;
    std::vector<int> m_statuses;
    bool m_woken = false;
};

// A renderer whose answers a test sets; records what was asked of it.
struct RendererScript {
    int type = RENDERER_SDL;
    bool initializeResult = true;
    int failureCode = FAILURE_NONE;
    bool wantsTrial = false;
    bool rendersDirectly = true;
    bool offMainThread = true;
    int capabilities = 0;
    int attributes = 0;
    // Null: the base class's pixel-format rules.
    std::function<bool(int, AVPixelFormat)> accepts;
};

struct RendererLog {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> created{0};
    std::atomic<int> initialized{0};
    std::atomic<int> rendered{0};
    std::atomic<int> presentedRendered{0};
    void add(const std::string& event);
    int count(const std::string& event);
};

class ScriptedRenderer : public IFFmpegRenderer {
public:
    ScriptedRenderer(RendererScript script, std::shared_ptr<RendererLog> log);
    ~ScriptedRenderer() override;
    bool initialize(PDECODER_PARAMETERS params) override;
    bool configureCodecContext(AVCodecContext*, AVDictionary**) override { return true; }
    void renderFrame(AVFrame* frame) override;
    bool wantsTrialFrame() override { return m_script.wantsTrial; }
    bool rendersDirectly() override { return m_script.rendersDirectly; }
    bool canRenderOffMainThread() override { return m_script.offMainThread; }
    int capabilityFlags() override { return m_script.capabilities; }
    int attributeFlags() override { return m_script.attributes; }
    bool acceptsPixelFormat(int videoFormat, AVPixelFormat format) override;
    void presentRenderedFrame() override;

    // Called inside renderFrame when set (tests block or time the renderer).
    std::function<void(AVFrame*)> onRender;

private:
    RendererScript m_script;
    std::shared_ptr<RendererLog> m_log;
};

}
