/*
 * Plays the stream's float samples through libsoundio. openOutput connects to the first backend
 * that starts (ALSA only after a descriptor pre-check) and opens the default output with the
 * best-scoring channel layout. It then sizes a ring buffer in whole packets and starts the stream.
 * The receive thread fills the buffer through acquireBuffer and commitBuffer. The events a commit
 * flushes, and output errors, set m_needsReinit so that the next commit fails. On libsoundio's
 * output thread, write drains the buffer through m_effectiveLayout, mapping each device channel to
 * a stream channel and padding with silence up to the latency target.
 */
#include "streaming/audio/soundioaudiorenderer.h"

#include "platform/stdhandles.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr const char* kStreamName = "Tidewater";
// Where the ALSA backend watches for sound cards coming and going.
constexpr const char* kAlsaDeviceDirectory = "/dev/snd";

bool isFrontPair(SoundIoChannelId id)
{
    return id == SoundIoChannelIdFrontLeft || id == SoundIoChannelIdFrontRight;
}

bool isCentreOrLfe(SoundIoChannelId id)
{
    return id == SoundIoChannelIdFrontCenter || id == SoundIoChannelIdLfe;
}

bool isBackPair(SoundIoChannelId id)
{
    return id == SoundIoChannelIdBackLeft || id == SoundIoChannelIdBackRight;
}

bool isSidePair(SoundIoChannelId id)
{
    return id == SoundIoChannelIdSideLeft || id == SoundIoChannelIdSideRight;
}

// Connects to the first backend that starts, in the library's own order.
int connectFirstBackend(SoundIo* soundIo)
{
    // If no backend is attempted (none exist, or only a skipped ALSA), the result stays
    // BackendUnavailable.
    int err = SoundIoErrorBackendUnavailable;
    const int count = soundio_backend_count(soundIo);
    for (int i = 0; i < count; i++) {
        const SoundIoBackend backend = soundio_get_backend(soundIo, i);
        if (backend == SoundIoBackendAlsa && !SoundIoAudioRenderer::alsaBackendCanStart(kAlsaDeviceDirectory)) {
            continue;
        }
        err = soundio_connect_backend(soundIo, backend);
        // Should a library clean-up still close descriptor 0, the null device
        // takes the number again before anything of ours can.
        platform::refillStandardInput();
        // The first success stops the loop; otherwise the last backend's error is returned.
        if (err == SoundIoErrorNone) {
            return err;
        }
    }
    return err;
}

} // namespace

bool SoundIoAudioRenderer::alsaBackendCanStart(const char* deviceDirectory)
{
    // What the backend's start needs before it has descriptors of its own:
    // an inotify instance watching the device directory, and a pipe.
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0) {
        return false;
    }
    const bool watched = inotify_add_watch(notify, deviceDirectory, IN_CREATE | IN_CLOSE_WRITE | IN_DELETE) >= 0;
    // The inotify instance is closed at once, since only whether a watch could be added matters.
    close(notify);
    if (!watched) {
        return false;
    }
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return false;
    }
    // The pipe exists only as a probe that a descriptor pair is still available.
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return true;
}

int SoundIoAudioRenderer::layoutScore(const SoundIoChannelLayout& layout, int streamChannels)
{
    // Worked example: for a 6-channel stream, a 5.1 layout (FL FR FC LFE BL BR) scores 50+4+4+4 =
    // 62. A 7.1 layout scores 50+4+4+4+2 = 64, then loses 2 for its extra channels, also giving
    // 62.
    int score = 50;
    for (int i = 0; i < layout.channel_count && i < SOUNDIO_MAX_CHANNELS; i++) {
        SoundIoChannelId id = layout.channels[i];
        if (streamChannels > 1 && isFrontPair(id)) {
            score += 2;
        }
        if (streamChannels >= 6) {
            if (isCentreOrLfe(id)) {
                score += 2;
            } else if (isBackPair(id)) {
                score += streamChannels == 6 ? 2 : 1;
            } else if (isSidePair(id)) {
                score += 1;
            }
        }
    }
    // Only surplus channels cost points; a layout with too few channels simply collects fewer
    // points.
    if (layout.channel_count > streamChannels) {
        score += streamChannels - layout.channel_count;
    }
    return score;
}

const SoundIoChannelLayout* SoundIoAudioRenderer::chooseLayout(const SoundIoChannelLayout* current,
                                                               const SoundIoChannelLayout* layouts, int count,
                                                               int streamChannels)
{
    // The comparison is strict, so on a tie such as the 62 against 62 above, the device's current
    // layout wins.
    const SoundIoChannelLayout* best = current;
    for (int i = 0; i < count; i++) {
        if (layoutScore(*best, streamChannels) < layoutScore(layouts[i], streamChannels)) {
            best = &layouts[i];
        }
    }
    return best;
}

void SoundIoAudioRenderer::remapSideChannels(SoundIoChannelLayout& layout, int streamChannels)
{
    SoundIoChannelId left;
    SoundIoChannelId right;
    // Other channel counts, such as mono or stereo, leave the layout unchanged.
    if (streamChannels == 6) {
        left = SoundIoChannelIdBackLeft;   // stream channel 4
        right = SoundIoChannelIdBackRight; // stream channel 5
    } else if (streamChannels == 8) {
        left = SoundIoChannelIdFrontLeftCenter;   // id 7: stream channel 6
        right = SoundIoChannelIdFrontRightCenter; // id 8: stream channel 7
    } else {
        return;
    }
    // Only side ids are rewritten. In the 8-channel case, a back pair still reads stream channels
    // 4 and 5 while the sides read 6 and 7.
    for (int i = 0; i < layout.channel_count && i < SOUNDIO_MAX_CHANNELS; i++) {
        if (layout.channels[i] == SoundIoChannelIdSideLeft) {
            layout.channels[i] = left;
        } else if (layout.channels[i] == SoundIoChannelIdSideRight) {
            layout.channels[i] = right;
        }
    }
}

int SoundIoAudioRenderer::ringBufferPackets(double packetSeconds, bool wasapi)
{
    double target = wasapi ? 0.015 : 0.03;
    // A non-positive or NaN duration falls back to the two-packet minimum.
    if (!(packetSeconds > 0)) {
        return 2;
    }
    // The epsilon keeps an exact quotient from rounding up: 5 ms packets give 0.03/0.005 = 6
    // packets, or 3 on WASAPI; 10 ms packets on WASAPI give 1.5, which rounds to 2.
    int packets = int(std::ceil(target / packetSeconds - 1e-9));
    return packets <= 2 ? 2 : packets;
}

double SoundIoAudioRenderer::packetDurationSeconds(int samplesPerFrame, int sampleRate)
{
    // This uses integer division throughout: 48000 Hz gives 48 per ms, so 240 samples give 0.005
    // s, and 250 samples also give 5 ms. Rates below 1000 Hz give 0.
    int perMs = sampleRate / 1000;
    if (perMs <= 0) {
        return 0;
    }
    return double(samplesPerFrame / perMs) / 1000.0;
}

SoundIoAudioRenderer::~SoundIoAudioRenderer()
{
    // Each member is checked because openOutput can fail partway. The stream goes before the ring
    // buffer it reads, and the device before its context.
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio latency: %f", m_measuredLatency.load());
    if (m_outStream != nullptr) {
        soundio_outstream_destroy(m_outStream);
    }
    if (m_ringBuffer != nullptr) {
        soundio_ring_buffer_destroy(m_ringBuffer);
    }
    if (m_outputDevice != nullptr) {
        soundio_device_unref(m_outputDevice);
    }
    if (m_soundIo != nullptr) {
        soundio_destroy(m_soundIo);
    }
}

bool SoundIoAudioRenderer::openOutput(const OPUS_STREAM_LAYOUT* layout)
{
    m_soundIo = soundio_create();
    if (m_soundIo == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_create() failed");
        return false;
    }
    m_soundIo->app_name = kStreamName;
    // Both libsoundio objects carry this pointer, so the static callbacks can reach the renderer.
    m_soundIo->userdata = this;
    m_soundIo->on_backend_disconnect = onBackendDisconnect;
    m_soundIo->on_devices_change = onDevicesChanged;

    int err = connectFirstBackend(m_soundIo);
    if (err != SoundIoErrorNone) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_connect() failed: %s", soundio_strerror(err));
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio backend: %s", soundio_backend_name(m_soundIo->current_backend));
    // The dummy backend is treated as a failure, so the caller can turn to another renderer.
    if (m_soundIo->current_backend == SoundIoBackendDummy) {
        return false;
    }

    // Flushing events first fills libsoundio's device list before the default device is looked up.
    soundio_flush_events(m_soundIo);
    m_channelCount = layout->channelCount;

    int deviceIndex = soundio_default_output_device_index(m_soundIo);
    if (deviceIndex < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No output device found");
        return false;
    }
    m_outputDevice = soundio_get_output_device(m_soundIo, deviceIndex);
    if (m_outputDevice == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_get_output_device() failed");
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Selected audio device: %s", m_outputDevice->name);

    m_outStream = soundio_outstream_create(m_outputDevice);
    if (m_outStream == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_outstream_create() failed");
        return false;
    }

    // The software latency asked for is one packet's duration.
    m_softwareLatency = packetDurationSeconds(layout->samplesPerFrame, layout->sampleRate);
    // The format is fixed to 32-bit float, matching what sampleFormat reports to the decoder.
    m_outStream->format = SoundIoFormatFloat32LE;
    m_outStream->sample_rate = layout->sampleRate;
    m_outStream->software_latency = m_softwareLatency;
    m_outStream->name = kStreamName;
    m_outStream->userdata = this;
    m_outStream->write_callback = onWrite;
    m_outStream->error_callback = onError;

    const SoundIoChannelLayout* best = chooseLayout(&m_outputDevice->current_layout, m_outputDevice->layouts,
                                                    m_outputDevice->layout_count, m_channelCount);
    // With fewer device channels than the stream has, opening still goes on, and the surplus
    // stream channels are not played.
    if (best->channel_count < m_channelCount) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No compatible channel layouts found. Some channels may not be played!");
    }
    m_outStream->layout = *best;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Native layout: %s (%d channels)",
                best->name ? best->name : "<UNKNOWN>", best->channel_count);

    err = soundio_outstream_open(m_outStream);
    if (err != SoundIoErrorNone) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_outstream_open() failed: %s", soundio_strerror(err));
        return false;
    }
    if (m_outStream->layout_error != SoundIoErrorNone) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Channel layout failed: %s",
                    soundio_strerror(m_outStream->layout_error));
        // A layout error is tolerated only on ALSA; on any other backend the open fails.
        if (m_soundIo->current_backend != SoundIoBackendAlsa) {
            return false;
        }
    }

    // write maps device channels through this copy of the layout, after the side channels have
    // been remapped.
    m_effectiveLayout = m_outStream->layout;
    remapSideChannels(m_effectiveLayout, m_channelCount);

    int packets = ringBufferPackets(m_softwareLatency, m_soundIo->current_backend == SoundIoBackendWasapi);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio buffer size: %f seconds", packets * m_softwareLatency);
    m_ringBuffer = soundio_ring_buffer_create(
        m_soundIo, m_outStream->bytes_per_sample * layout->samplesPerFrame * m_channelCount * packets);
    if (m_ringBuffer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_ring_buffer_create() failed");
        return false;
    }

    err = soundio_outstream_start(m_outStream);
    if (err != SoundIoErrorNone) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_outstream_start() failed: %s", soundio_strerror(err));
        return false;
    }
    // Lets the device settle before the first packet arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return true;
}

void* SoundIoAudioRenderer::acquireBuffer(int* size)
{
    int frameBytes = m_outStream->bytes_per_sample * m_channelCount;
    int freeBytes = soundio_ring_buffer_free_count(m_ringBuffer);
    // Free space is rounded down to whole frames, so the decoder is never handed a partial frame.
    freeBytes -= freeBytes % frameBytes;
    *size = std::min(*size, freeBytes);
    return soundio_ring_buffer_write_ptr(m_ringBuffer);
}

bool SoundIoAudioRenderer::commitBuffer(int bytes)
{
    // A pending re-creation fails the commit without advancing the buffer, so the session drops
    // this renderer.
    if (m_needsReinit.load(std::memory_order_relaxed)) {
        return false;
    }
    // A zero-byte commit neither flushes events nor advances the write pointer.
    if (bytes > 0) {
        // Runs the devices-changed and disconnect callbacks on this thread.
        soundio_flush_events(m_soundIo);
        // Events flushed just above can set m_needsReinit, yet this commit still succeeds; only
        // the next one fails.
        soundio_ring_buffer_advance_write_ptr(m_ringBuffer, bytes);
    }
    return true;
}

int SoundIoAudioRenderer::bufferedFrames() const
{
    if (m_ringBuffer == nullptr || m_outStream == nullptr || m_channelCount <= 0) {
        return 0;
    }
    return soundio_ring_buffer_fill_count(m_ringBuffer) / (m_outStream->bytes_per_sample * m_channelCount);
}

int SoundIoAudioRenderer::capabilityFlags()
{
    return CAPABILITY_DIRECT_SUBMIT;
}

int SoundIoAudioRenderer::sampleFormat()
{
    return kAudioSampleFormatFloat;
}

void SoundIoAudioRenderer::onBackendDisconnect(SoundIo* soundIo, int err)
{
    auto* self = static_cast<SoundIoAudioRenderer*>(soundIo->userdata);
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Audio backend disconnected: %s", soundio_strerror(err));
    // The callbacks only set the flag; the renderer is replaced later, on the receive thread,
    // after a failed commit.
    self->m_needsReinit.store(true, std::memory_order_relaxed);
}

void SoundIoAudioRenderer::onDevicesChanged(SoundIo* soundIo)
{
    auto* self = static_cast<SoundIoAudioRenderer*>(soundIo->userdata);
    if (self->m_outputDevice == nullptr) {
        return;
    }
    int index = soundio_default_output_device_index(soundIo);
    if (index < 0) {
        return;
    }
    SoundIoDevice* device = soundio_get_output_device(soundIo, index);
    if (device == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_get_output_device() failed");
        return;
    }
    // Only a change of the default output triggers re-creation; other device-list changes are
    // ignored.
    if (!soundio_device_equal(device, self->m_outputDevice)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Default audio output device changed");
        self->m_needsReinit.store(true, std::memory_order_relaxed);
    }
    soundio_device_unref(device);
}

void SoundIoAudioRenderer::onError(SoundIoOutStream* stream, int err)
{
    auto* self = static_cast<SoundIoAudioRenderer*>(stream->userdata);
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Audio rendering error: %s", soundio_strerror(err));
    self->m_needsReinit.store(true, std::memory_order_relaxed);
}

void SoundIoAudioRenderer::onWrite(SoundIoOutStream* stream, int frameCountMin, int frameCountMax)
{
    static_cast<SoundIoAudioRenderer*>(stream->userdata)->write(stream, frameCountMin, frameCountMax);
}

void SoundIoAudioRenderer::write(SoundIoOutStream* stream, int frameCountMin, int frameCountMax)
{
    const int bytesPerSample = stream->bytes_per_sample;
    const int frameBytes = bytesPerSample * m_channelCount;
    const int rate = stream->sample_rate;
    // Buffered data is counted in whole stream frames.
    int available = soundio_ring_buffer_fill_count(m_ringBuffer) / frameBytes;

    // The cap is the larger of 20 ms and two packets, limited by frameCountMax; at 48 kHz with 5
    // ms packets, that is 960 frames. toWrite is at least one packet (240 frames) or
    // frameCountMin.
    int cap = std::min(frameCountMax, int(std::floor(std::max(0.02, 2 * m_softwareLatency) * rate)));
    int toWrite = std::min(std::max(frameCountMin, int(std::floor(m_softwareLatency * rate))), cap);
    int dataFrames = std::min(available, cap);

    SoundIoBackend backend = stream->device->soundio->current_backend;
    // Latency is recorded only on backends other than CoreAudio and JACK; the value is read only
    // by the destructor's log line.
    if (backend != SoundIoBackendCoreAudio && backend != SoundIoBackendJack) {
        double latency = 0;
        if (soundio_outstream_get_latency(stream, &latency) == SoundIoErrorNone) {
            m_measuredLatency.store(latency, std::memory_order_relaxed);
        }
    }

    const char* source = soundio_ring_buffer_read_ptr(m_ringBuffer);
    int consumedFrames = 0;
    const int channels = m_effectiveLayout.channel_count;

    // Each pass writes the larger of the remaining data and the remaining target. Any gap after
    // the data runs out is filled with silence, so at least toWrite frames reach the device.
    while (std::max(dataFrames, toWrite) > 0) {
        int frames = std::max(dataFrames, toWrite);
        SoundIoChannelArea* areas = nullptr;
        int err = soundio_outstream_begin_write(stream, &areas, &frames);
        if (err != SoundIoErrorNone) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_outstream_begin_write() failed: %s",
                         soundio_strerror(err));
            break;
        }
        if (frames <= 0 || areas == nullptr) {
            break;
        }
        for (int i = 0; i < frames; i++) {
            // dataFrames shrinks with each pass while consumedFrames keeps the position in the
            // ring buffer, so a split write resumes reading at the right frame.
            const bool haveData = i < dataFrames;
            const char* frame = source + size_t(consumedFrames) * size_t(frameBytes);
            for (int j = 0; j < channels; j++) {
                // Each device channel id minus one is the stream channel it plays; ids beyond the
                // stream's channels, or id 0, get silence. For example, FrontLeft (id 1) plays
                // stream channel 0.
                int sourceChannel = int(m_effectiveLayout.channels[j]) - 1;
                if (haveData && sourceChannel >= 0 && sourceChannel < m_channelCount) {
                    std::memcpy(areas[j].ptr, frame + sourceChannel * bytesPerSample, size_t(bytesPerSample));
                } else {
                    std::memset(areas[j].ptr, 0, size_t(bytesPerSample));
                }
                areas[j].ptr += areas[j].step;
            }
            if (haveData) {
                consumedFrames++;
            }
        }
        err = soundio_outstream_end_write(stream);
        // An underflow is not treated as a failure, so writing continues.
        if (err != SoundIoErrorNone && err != SoundIoErrorUnderflow) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "soundio_outstream_end_write() failed: %s",
                         soundio_strerror(err));
            break;
        }
        dataFrames = std::max(0, dataFrames - frames);
        toWrite = std::max(0, toWrite - frames);
    }

    // The read pointer advances once, by the frames actually copied, so unread data stays for the
    // next callback.
    soundio_ring_buffer_advance_read_ptr(m_ringBuffer, consumedFrames * frameBytes);
}
