/*
 * Helpers shared by the video tests: an SDL log hook that records messages, splitting of Annex B
 * byte streams into NAL and access units, frame units built from those with linked chunks, an
 * ffmpeg runner, a file reader, a hand-fed streaming core and a renderer whose answers come from a
 * script. Typical flow is readFile output through splitAccessUnits into makeUnit, then
 * FakeCore::push. The code under test then takes units and reports statuses, and the test waits
 * for them with waitForFinished. The log capture, the fake core and the renderer log each guard
 * their lists with a mutex, because other threads write them while the test reads.
 */
#include "videotestutil.h"

#include <QProcess>
#include <QStringList>

#include <chrono>
#include <fstream>
#include <iterator>

namespace videotest {

// The current output function is saved so the destructor can put it back. Nested captures must
// therefore be destroyed in reverse order of creation. Verbose priority lets every message reach
// the capture.
SdlLogCapture::SdlLogCapture()
{
    SDL_LogGetOutputFunction(&m_previous, &m_previousData);
    SDL_LogSetOutputFunction(output, this);
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_VERBOSE);
}

SdlLogCapture::~SdlLogCapture()
{
    SDL_LogSetOutputFunction(m_previous, m_previousData);
}

// Static callback registered with SDL. `self` is the capture passed at registration. Category and
// priority are ignored.
void SdlLogCapture::output(void* self, int, SDL_LogPriority, const char* message)
{
    SdlLogCapture* capture = static_cast<SdlLogCapture*>(self);
    std::lock_guard<std::mutex> lock(capture->m_mutex);
    capture->m_lines.emplace_back(message);
}

std::vector<std::string> SdlLogCapture::lines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

bool SdlLogCapture::contains(const std::string& text)
{
    return count(text) > 0;
}

// Counts lines that contain `text` anywhere. A line that contains it twice still counts once.
int SdlLogCapture::count(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int found = 0;
    for (const std::string& line : m_lines) {
        if (line.find(text) != std::string::npos) {
            found++;
        }
    }
    return found;
}

// Each NAL unit runs from its start code up to the next start code. Bytes before the first start
// code are dropped. Traced on 00 00 00 01 67 AA 00 00 01 68 BB: a match at 1 starts at 0 because
// byte 0 is zero, and a match at 6 starts at 6, giving [0,6) and [6,11).
std::vector<std::vector<uint8_t>> splitNalUnits(const std::vector<uint8_t>& stream)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); i++) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            // A four-byte start code keeps its leading zero.
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            // Together with the loop's increment, this moves the scan just past the 01 byte so the
            // same code is not matched again.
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

// The start-code length is found from the third byte, and the type is the low five bits of the
// byte after it. For example, 00 00 01 67 gives 0x67 & 0x1F = 7. The result is -1 when nothing
// follows the start code.
int h264NalType(const std::vector<uint8_t>& nal)
{
    const size_t header = nal.size() > 3 && nal[2] == 1 ? 3 : 4;
    return header < nal.size() ? nal[header] & 0x1F : -1;
}

// The NAL bytes are copied into the unit first, and each chunk's data points into those copies.
// Because `bytes` is not resized afterwards, the pointers stay valid for as long as the OwnedUnit
// lives. Chunks are linked in input order starting from unit.chunkList. An empty list leaves the
// value-initialized unit with a total length of 0.
std::unique_ptr<OwnedUnit> makeUnit(const std::vector<std::vector<uint8_t>>& nals, uint32_t frameNumber, bool idr,
                                    bool h264)
{
    auto owned = std::make_unique<OwnedUnit>();
    owned->bytes = nals;
    FRAME_CHUNK* previous = nullptr;
    int total = 0;
    for (std::vector<uint8_t>& bytes : owned->bytes) {
        auto chunk = std::make_unique<FRAME_CHUNK>();
        *chunk = FRAME_CHUNK{};
        chunk->data = bytes.data();
        chunk->length = (int)bytes.size();
        const int type = h264 ? h264NalType(bytes) : -1;
        // Type 7 becomes SPS and type 8 becomes PPS. Every other type, and every chunk when h264
        // is false, becomes picture data.
        chunk->chunkType = type == 7 ? FRAME_CHUNK_SPS : type == 8 ? FRAME_CHUNK_PPS : FRAME_CHUNK_PICTURE_DATA;
        total += chunk->length;
        if (previous == nullptr) {
            owned->unit.chunkList = chunk.get();
        } else {
            previous->next = chunk.get();
        }
        previous = chunk.get();
        owned->chunks.push_back(std::move(chunk));
    }
    owned->unit.frameNumber = frameNumber;
    owned->unit.frameType = idr ? 1 : 0;
    owned->unit.totalLength = total;
    // Arrival and queue times are read the same way as FakeCore::monotonicMicros, so differences
    // taken against that clock are meaningful.
    const uint64_t now = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    owned->unit.arrivedUs = now;
    owned->unit.queuedUs = now;
    // Frame 3, for example, gets a presentation time of 3 * 16667 = 50001.
    owned->unit.presentationTime = (uint64_t)frameNumber * 16667;
    return owned;
}

std::vector<std::vector<std::vector<uint8_t>>> splitAccessUnits(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<std::vector<uint8_t>>> units;
    for (std::vector<uint8_t>& nal : splitNalUnits(stream)) {
        // A type-9 NAL (access unit delimiter) starts a new unit. Any NALs before the first
        // delimiter are gathered into a leading unit of their own.
        if (h264NalType(nal) == 9 || units.empty()) {
            units.emplace_back();
        }
        units.back().push_back(std::move(nal));
    }
    return units;
}

std::string runFfmpeg(const std::vector<std::string>& arguments)
{
    // The quiet log level and -y (overwrite output without asking) keep the returned text limited
    // to errors. Merged channels put stderr into what readAll returns.
    QStringList args{"-hide_banner", "-loglevel", "error", "-y"};
    for (const std::string& argument : arguments) {
        args << QString::fromStdString(argument);
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("ffmpeg", args);
    // After 60 seconds the process is killed and waited on again before returning. A program that
    // never starts also lands here, and errorString then explains why.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return "ffmpeg did not finish: " + process.errorString().toStdString();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return "ffmpeg failed: " + process.readAll().toStdString();
    }
    return std::string();
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector rather than an error.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The queue holds a pointer into the OwnedUnit, so the caller must keep that unit alive until the
// code under test finishes with it.
void FakeCore::push(OwnedUnit* unit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(&unit->unit);
    m_changed.notify_all();
}

bool FakeCore::takeFrameUnitBlocking(VIDEO_FRAME_UNIT** unit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A wake takes priority over queued units and is consumed. A single wake makes exactly one
    // call return false, even when units are waiting.
    m_changed.wait(lock, [this] { return m_woken || !m_queue.empty(); });
    if (m_woken) {
        m_woken = false;
        return false;
    }
    *unit = m_queue.front();
    m_queue.pop_front();
    return true;
}

bool FakeCore::tryTakeFrameUnit(VIDEO_FRAME_UNIT** unit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty()) {
        return false;
    }
    *unit = m_queue.front();
    m_queue.pop_front();
    return true;
}

// The unit itself is ignored. Statuses are kept in the order units finish, and the notify releases
// waitForFinished.
void FakeCore::finishFrameUnit(VIDEO_FRAME_UNIT*, int status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statuses.push_back(status);
    m_changed.notify_all();
}

void FakeCore::wakeFrameUnitTaker()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
    m_changed.notify_all();
}

uint64_t FakeCore::monotonicMicros()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reports fixed values and always succeeds.
bool FakeCore::controlChannelRtt(uint32_t* rtt, uint32_t* variance)
{
    *rtt = 12;
    *variance = 3;
    return true;
}

// `count` is compared with all finishes since construction, not only those after this call. The
// result is false if the timeout passes first.
bool FakeCore::waitForFinished(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_statuses.size() >= count; });
}

std::vector<int> FakeCore::statuses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statuses;
}

void RendererLog::add(const std::string& event)
{
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
}

// Matches whole events exactly, unlike the substring match in SdlLogCapture::count.
int RendererLog::count(const std::string& event)
{
    std::lock_guard<std::mutex> lock(mutex);
    int found = 0;
    for (const std::string& e : events) {
        found += e == event ? 1 : 0;
    }
    return found;
}

// `created` counts constructions, and the destructor logs "destroyed <type>", so tests can compare
// how many renderers were made and torn down.
ScriptedRenderer::ScriptedRenderer(RendererScript script, std::shared_ptr<RendererLog> log)
    : IFFmpegRenderer(script.type), m_script(std::move(script)), m_log(std::move(log))
{
    m_log->created++;
}

ScriptedRenderer::~ScriptedRenderer()
{
    m_log->add("destroyed " + std::to_string(rendererType));
}

bool ScriptedRenderer::initialize(PDECODER_PARAMETERS params)
{
    // The attempt is logged before the script is checked, so failed initializations appear too.
    // `initialized` counts only the ones that succeed.
    m_log->add("initialize " + std::to_string(rendererType) + " " + std::to_string(params->width) + "x" +
               std::to_string(params->height));
    if (!m_script.initializeResult) {
        initFailureCode = m_script.failureCode;
        return false;
    }
    m_log->initialized++;
    return true;
}

void ScriptedRenderer::renderFrame(AVFrame* frame)
{
    // The hook runs before the counter increments, so a hook that blocks keeps its frame out of
    // `rendered` until it returns.
    if (onRender) {
        onRender(frame);
    }
    m_log->rendered++;
}

bool ScriptedRenderer::acceptsPixelFormat(int videoFormat, AVPixelFormat format)
{
    return m_script.accepts ? m_script.accepts(videoFormat, format)
                            : IFFmpegRenderer::acceptsPixelFormat(videoFormat, format);
}

void ScriptedRenderer::presentRenderedFrame()
{
    m_log->presentedRendered++;
}

}
