// The decoding side of the FFmpeg decoder: frame units in, statistics
// windows, the "FFDecoder" thread and frames out to the pacer.

#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"

#include "platform/windowevents.h"
#include "streaming/video/ffmpeg-renderers/spsrewriter.h"

#include <string.h>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

namespace {

// Room an SPS may grow by when rewritten.
constexpr int kSpsGrowth = 16;
// Counted by noteFailure; the reset fires only on exactly the 20th failure in a row, and the
// streak is cleared only when handleDecodedFrame gets a frame, so one unbroken streak triggers a
// single reset.
constexpr int kFailuresBeforeReset = 20;

}

// Returns a copy taken under the lock, because feedFrameUnit, closeStatsWindow and
// handleDecodedFrame change the window while other threads may read it.
DECODE_STATS_WINDOW FFmpegVideoDecoder::currentStats()
{
    std::lock_guard<std::mutex> lock(m_currentWindow.lock);
    return m_currentWindow.window;
}

DECODE_STATS_WINDOW FFmpegVideoDecoder::sessionTotals()
{
    std::lock_guard<std::mutex> lock(m_currentWindow.lock);
    return m_sessionTotals;
}

// Width and height keep their defaults when no codec context is open, and hasCodec then tells the
// formatter so.
StatsTextContext FFmpegVideoDecoder::statsContext()
{
    StatsTextContext context;
    context.hasCodec = m_codecContext != nullptr;
    if (m_codecContext != nullptr) {
        context.width = m_codecContext->width;
        context.height = m_codecContext->height;
    }
    context.videoFormat = m_videoFormat;
    context.hostHdr = m_core->hostHdrEnabled();
    return context;
}

// Takes the finished window out under the lock and starts a new one at `now`. The overlay text is
// built from the previous window and the just-closed window together, while the session totals
// take in only the closed window, so no window is counted twice. The round-trip time is read
// before any lock is taken.
void FFmpegVideoDecoder::closeStatsWindow(uint32_t now)
{
    uint32_t rtt = 0, rttVariance = 0;
    // When the control channel has no round-trip time, both values go in as zero.
    if (!m_core->controlChannelRtt(&rtt, &rttVariance)) {
        rtt = rttVariance = 0;
    }

    DECODE_STATS_WINDOW closed;
    {
        std::lock_guard<std::mutex> lock(m_currentWindow.lock);
        closed = m_currentWindow.window;
        m_currentWindow.window = DECODE_STATS_WINDOW{};
        m_currentWindow.window.windowStartTick = now;
    }

    // The text is only prepared here; laying it out is left to showClosedStats.
    // m_closedStatsUnshown is set only when m_overlay is non-null, so showClosedStats can use
    // m_overlay without checking it.
    if (m_overlay != nullptr && m_overlay->isSlotEnabled(Overlay::SlotStatistics)) {
        m_closedStatsShown = DECODE_STATS_WINDOW{};
        accumulateDecodeStats(m_previousWindow, m_closedStatsShown, rtt, rttVariance, now);
        accumulateDecodeStats(closed, m_closedStatsShown, rtt, rttVariance, now);
        m_closedStatsContext = statsContext();
        m_closedStatsUnshown = true;
    }

    {
        std::lock_guard<std::mutex> lock(m_currentWindow.lock);
        accumulateDecodeStats(closed, m_sessionTotals, rtt, rttVariance, now);
    }
    m_previousWindow = closed;
}

void FFmpegVideoDecoder::showClosedStats()
{
    if (!m_closedStatsUnshown) {
        return;
    }
    // The flag is cleared first, so each closed window reaches the overlay at most once.
    m_closedStatsUnshown = false;
    m_overlay->writeSlotText(Overlay::SlotStatistics, [&](char* text, int capacity) {
        formatDecodeStats(m_closedStatsShown, m_closedStatsContext, text, capacity, true);
    });
}

void FFmpegVideoDecoder::noteFailure()
{
    // Pushes SDL_RENDER_DEVICE_RESET as a window event and stops the decoding loop. Because the
    // test is == and not >=, failures 21 and later push nothing more.
    if (++m_failureStreak == kFailuresBeforeReset) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Resetting decoder due to consistent failure");
        SDL_Event event;
        SDL_zero(event);
        event.type = SDL_RENDER_DEVICE_RESET;
        platform::pushWindowEvent(&event);
        m_stopDecodeWorker.store(1);
    }
}

bool FFmpegVideoDecoder::assemblePacket(VIDEO_FRAME_UNIT* unit, int* written)
{
    const bool idr = unit->frameType == FRAME_TYPE_IDR;
    // The size is computed before totalLength is checked, but it is only used after the check
    // passes. For an IDR with totalLength 1000 it is 1000 + 16 + 64 = 1080. The buffer only ever
    // grows.
    const qsizetype reserve = (qsizetype)unit->totalLength + (idr ? kSpsGrowth : 0) + 64;
    if (unit->totalLength < 0) {
        return false;
    }
    if (m_packetBytes.size() < reserve) {
        m_packetBytes.resize(reserve);
    }

    qsizetype offset = 0;
    for (FRAME_CHUNK* chunk = unit->chunkList; chunk != nullptr; chunk = chunk->next) {
        if (chunk->length < 0 || (chunk->length > 0 && chunk->data == nullptr)) {
            return false;
        }
        const bool rewrite = m_rewriteSps && chunk->chunkType == FRAME_CHUNK_SPS;
        // Room for this chunk (and its growth) before anything is written.
        const qsizetype room = (qsizetype)chunk->length + (rewrite ? kSpsGrowth : 0);
        // Grows the buffer per chunk, in case the unit's totalLength understates the chunks or an
        // SPS needs its extra room.
        if (m_packetBytes.size() - offset < room) {
            m_packetBytes.resize(offset + room + 64);
        }
        // The pointer is taken after any resize, because resizing may move the buffer.
        uint8_t* out = reinterpret_cast<uint8_t*>(m_packetBytes.data()) + offset;

        int length = -1;
        if (rewrite) {
            length = rewriteSpsChunk(chunk->data, (size_t)chunk->length, 1, out, (size_t)room);
        }
        // rewriteSpsChunk reports failure with a negative length. In that case the original bytes
        // are copied, so the packet stays complete.
        if (length < 0) {
            // Not rewritten (or the rewrite failed): the chunk goes unchanged.
            memcpy(out, chunk->data, (size_t)chunk->length);
            length = chunk->length;
        }
        offset += length;
    }
    *written = (int)offset;
    return true;
}

int FFmpegVideoDecoder::feedFrameUnit(VIDEO_FRAME_UNIT* unit)
{
    m_core->noteFrameReceived();

    // Units are dropped until the first IDR is accepted, since the decoder cannot start from a
    // non-key frame. The return value -1 goes back to the core through finishFrameUnit.
    if (m_packetsAccepted == 0 && unit->frameType != FRAME_TYPE_IDR) {
        return -1;
    }

    const uint32_t now = SDL_GetTicks();
    {
        std::lock_guard<std::mutex> lock(m_currentWindow.lock);
        DECODE_STATS_WINDOW& window = m_currentWindow.window;
        if (m_previousFrameNumber == 0) {
            window.windowStartTick = now;
        } else if (unit->frameNumber > m_previousFrameNumber) {
            // A frame number that goes backwards counts no loss.
            const uint32_t missing = unit->frameNumber - m_previousFrameNumber - 1;
            window.framesLostInNetwork += missing;
            window.framesExpected += missing;
        }
    }
    m_previousFrameNumber = unit->frameNumber;

    // The unsigned subtraction still gives the elapsed time across a tick wraparound. The window
    // closes once 1000 ms or more have passed.
    if (now - currentStats().windowStartTick >= 1000) {
        closeStatsWindow(now);
    }

    {
        std::lock_guard<std::mutex> lock(m_currentWindow.lock);
        DECODE_STATS_WINDOW& window = m_currentWindow.window;
        const uint16_t delay = unit->hostProcessingDelay;
        // A delay of 0 is added to the sum and counts as a received frame, but it is not a sample
        // and cannot become the minimum. A minimum of 0 means no minimum has been recorded yet.
        if (delay != 0) {
            window.hostLatencyMin = window.hostLatencyMin == 0 ? delay : std::min(window.hostLatencyMin, delay);
            window.hostLatencySamples++;
        }
        window.hostLatencyMax = std::max(window.hostLatencyMax, delay);
        window.hostLatencySum += delay;
        window.framesReceived++;
        window.framesExpected++;
    }

    int length = 0;
    if (!assemblePacket(unit, &length)) {
        return -1;
    }
    // The packet points into m_packetBytes and has no reference-counted buffer, so libavcodec
    // copies whatever it keeps. The fields are cleared after sending so that no pointer into the
    // byte array outlives the call.
    av_packet_unref(m_packet);
    m_packet->data = reinterpret_cast<uint8_t*>(m_packetBytes.data());
    m_packet->size = length;
    m_packet->flags = unit->frameType == FRAME_TYPE_IDR ? AV_PKT_FLAG_KEY : 0;
    {
        std::lock_guard<std::mutex> lock(m_currentWindow.lock);
        m_currentWindow.window.reassemblyMsSum += (uint32_t)((unit->queuedUs - unit->arrivedUs) / 1000);
    }

    const int result = avcodec_send_packet(m_codecContext, m_packet);
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (result == 0) {
        // The header is queued without its chunk list, so handleDecodedFrame can pair decoded
        // frames with units in first-in, first-out order.
        VIDEO_FRAME_UNIT header = *unit;
        header.chunkList = nullptr;
        m_pendingFrameInfo.append(header);
        m_packetsAccepted++;
        return 0;
    }

    char error[512];
    av_strerror(result, error, sizeof(error));
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "avcodec_send_packet() failed: %s (frame %d)", error,
                (int)unit->frameNumber);
    noteFailure();
    return -1;
}

int FFmpegVideoDecoder::decoderThreadMain(void* self)
{
    static_cast<FFmpegVideoDecoder*>(self)->decoderThread();
    return 0;
}

void FFmpegVideoDecoder::decoderThread()
{
    // When the two counters are equal, no frame is in flight, so the thread blocks for a new unit.
    // Otherwise it polls avcodec_receive_frame, feeding further units while the decoder answers
    // EAGAIN and sleeping 2 ms when the core has none. The stop flag is checked on every spin.
    while (!m_stopDecodeWorker.load()) {
        if (m_packetsAccepted == m_framesProduced) {
            // Nothing is being decoded: a good moment for the overlay.
            showClosedStats();
            VIDEO_FRAME_UNIT* unit = nullptr;
            if (!m_core->takeFrameUnitBlocking(&unit)) {
                continue;
            }
            m_core->finishFrameUnit(unit, feedFrameUnit(unit));
            // The unit was not accepted, so nothing is awaiting output.
            if (m_packetsAccepted == m_framesProduced) {
                continue;
            }
        }

        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate frame");
            continue;
        }

        int result;
        for (;;) {
            result = avcodec_receive_frame(m_codecContext, frame);
            if (result != AVERROR(EAGAIN)) {
                break;
            }
            VIDEO_FRAME_UNIT* unit = nullptr;
            if (m_core->tryTakeFrameUnit(&unit)) {
                m_core->finishFrameUnit(unit, feedFrameUnit(unit));
            } else {
                SDL_Delay(2);
            }
            if (m_stopDecodeWorker.load()) {
                av_frame_free(&frame);
                return;
            }
        }

        // A receive error counts toward the reset streak and asks the host for an IDR, so decoding
        // can restart from a key frame.
        if (result < 0) {
            char error[512];
            av_strerror(result, error, sizeof(error));
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "avcodec_receive_frame() failed: %s (frame %d)", error,
                        m_pendingFrameInfo.isEmpty() ? -1 : (int)m_pendingFrameInfo.first().frameNumber);
            noteFailure();
            m_core->askHostForIdr();
            av_frame_free(&frame);
            continue;
        }

        handleDecodedFrame(frame);
        showClosedStats();
    }
}

void FFmpegVideoDecoder::handleDecodedFrame(AVFrame* frame)
{
    m_framesProduced++;

    HOST_HDR_INFO hdr;
    if (m_core->copyHostHdrInfo(&hdr)) {
        // Host HDR metadata is added only when the decoder has not attached its own. Primaries and
        // white point are in units of 1/50000, so a white point x of 15635 becomes 0.3127. Minimum
        // luminance is in units of 1/10000, and maximum luminance is in whole units.
        if (av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) == nullptr) {
            AVMasteringDisplayMetadata* mastering = av_mastering_display_metadata_create_side_data(frame);
            if (mastering != nullptr) {
                for (int i = 0; i < 3; i++) {
                    mastering->display_primaries[i][0] = av_make_q(hdr.displayPrimaries[i][0], 50000);
                    mastering->display_primaries[i][1] = av_make_q(hdr.displayPrimaries[i][1], 50000);
                }
                mastering->white_point[0] = av_make_q(hdr.whitePoint[0], 50000);
                mastering->white_point[1] = av_make_q(hdr.whitePoint[1], 50000);
                mastering->min_luminance = av_make_q(hdr.minDisplayLuminance, 10000);
                mastering->max_luminance = av_make_q(hdr.maxDisplayLuminance, 1);
                mastering->has_luminance = hdr.maxDisplayLuminance != 0;
                mastering->has_primaries = hdr.displayPrimaries[0][0] != 0;
            }
        }
        if ((hdr.maxContentLightLevel != 0 || hdr.maxFrameAverageLightLevel != 0) &&
            av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL) == nullptr) {
            AVContentLightMetadata* light = av_content_light_metadata_create_side_data(frame);
            if (light != nullptr) {
                light->MaxCLL = hdr.maxContentLightLevel;
                light->MaxFALL = hdr.maxFrameAverageLightLevel;
            }
        }
    }

    // A decoded frame ends the failure streak.
    m_failureStreak = 0;
    av_log_set_level(AV_LOG_INFO);

    // The pacer reads the decode tick back from here.
    frame->pkt_dts = SDL_GetTicks();

    {
        std::lock_guard<std::mutex> lock(m_currentWindow.lock);
        // The oldest pending unit belongs to this frame. Decode time runs from when that unit was
        // queued until now, and pts is the unit's presentationTime divided by 1000.
        if (!m_pendingFrameInfo.isEmpty()) {
            const VIDEO_FRAME_UNIT oldest = m_pendingFrameInfo.takeFirst();
            m_currentWindow.window.decodeMsSum += (uint32_t)((m_core->monotonicMicros() - oldest.queuedUs) / 1000);
            frame->pts = (int64_t)(oldest.presentationTime / 1000);
        }
        m_currentWindow.window.framesDecoded++;
    }
    // The frame is handed to the pacer and is not freed here.
    m_pacer->enqueueFrame(frame);
}
