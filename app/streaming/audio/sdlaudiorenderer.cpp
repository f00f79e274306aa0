/*
 * Plays decoded Opus packets through one SDL audio device opened for 32-bit float samples.
 * acquireBuffer lends a single packet-sized buffer and commitBuffer queues what was decoded into
 * it, first dropping the packet while the core's queue holds over 30 ms, then waiting up to about
 * 100 ms for SDL's queue to drain to ten packets. pause and resume stop or restart the device and
 * empty its queue. The core's queued milliseconds come from a process-wide function pointer kept
 * in an atomic.
 */
#include "streaming/audio/sdlaudiorenderer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Atomic because it is set and read from different threads; relaxed order, since only the pointer
// value itself is exchanged.
std::atomic<SdlAudioRenderer::QueuedAudioMsFn> s_queuedAudioSource{nullptr};

int queuedAudioMsNow()
{
    SdlAudioRenderer::QueuedAudioMsFn source = s_queuedAudioSource.load(std::memory_order_relaxed);
    return source ? source() : 0;
}

// More audio than this waiting in the core's queue: drop instead of queuing.
constexpr int kMaxCoreQueuedMs = 30;
// More packets than this waiting in SDL: wait (1 ms steps, 100 at most).
constexpr Uint32 kMaxSdlQueuedPackets = 10;
// With a 1 ms delay per step, one commit waits about 100 ms at most.
constexpr int kMaxQueueWaits = 100;

} // namespace

void SdlAudioRenderer::setQueuedAudioSource(QueuedAudioMsFn source)
{
    s_queuedAudioSource.store(source, std::memory_order_relaxed);
}

SdlAudioRenderer::SdlAudioRenderer()
{
    // A failure is only logged; the object is still made.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_AUDIO) failed: %s", SDL_GetError());
    }
}

SdlAudioRenderer::~SdlAudioRenderer()
{
    if (m_audioDevice != 0) {
        // Pausing before closing stops playback before the device goes away.
        SDL_PauseAudioDevice(m_audioDevice, 1);
        SDL_CloseAudioDevice(m_audioDevice);
    }
    if (m_audioBuffer != nullptr) {
        SDL_free(m_audioBuffer);
    }
    // Balances the constructor's initialisation, also when that failed.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// For example 240 samples per packet ask for 720 frames, and 120 are raised to the floor of 480.
int SdlAudioRenderer::requestedSampleFrames(int samplesPerFrame)
{
    return std::max(3 * samplesPerFrame, 480);
}

bool SdlAudioRenderer::declaresChannelOrder(int channelCount) const
{
    const char* driver = SDL_GetCurrentAudioDriver();
    // Only 8-channel streams on the PulseAudio driver give false; no current driver counts as
    // declaring the order.
    return channelCount != 8 || driver == nullptr || std::strcmp(driver, "pulseaudio") != 0;
}

bool SdlAudioRenderer::openOutput(const OPUS_STREAM_LAYOUT* layout)
{
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = layout->sampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(layout->channelCount);
    want.samples = static_cast<Uint16>(requestedSampleFrames(layout->samplesPerFrame));

    // Four bytes per float sample: 240 samples of stereo make 1920 bytes per packet.
    m_frameSize = layout->samplesPerFrame * layout->channelCount * 4;

    SDL_AudioSpec have;
    SDL_zero(have);
    // No changes allowed: SDL converts to whatever the device needs.
    m_audioDevice = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (m_audioDevice == 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to open audio device: %s", SDL_GetError());
        return false;
    }

    // Failing here leaves the device open but still paused, as SDL opens it; the destructor closes
    // it.
    m_audioBuffer = static_cast<Uint8*>(SDL_malloc(static_cast<size_t>(m_frameSize)));
    if (m_audioBuffer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate audio buffer");
        return false;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Desired audio buffer: %u samples (%u bytes)", unsigned(want.samples),
                unsigned(want.samples) * unsigned(layout->channelCount) * 4u);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Obtained audio buffer: %u samples (%u bytes)", unsigned(have.samples),
                unsigned(have.size));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL audio driver: %s", SDL_GetCurrentAudioDriver());
    // Only a warning: the layout and device are not changed.
    if (!declaresChannelOrder(layout->channelCount)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "SDL audio driver %s plays the side channels of %d-channel sound on the wrong speakers",
                    SDL_GetCurrentAudioDriver(), layout->channelCount);
    }

    SDL_PauseAudioDevice(m_audioDevice, 0);
    return true;
}

// *size is left as it is: the buffer always holds m_frameSize bytes, one full packet. Null before
// openOutput allocated it.
void* SdlAudioRenderer::acquireBuffer(int*)
{
    return m_audioBuffer;
}

bool SdlAudioRenderer::commitBuffer(int bytes)
{
    // Nothing decoded, or the core's queue over 30 ms: the packet is dropped and true keeps the
    // renderer.
    if (bytes <= 0 || queuedAudioMsNow() > kMaxCoreQueuedMs) {
        return true;
    }

    for (int i = 0; i < kMaxQueueWaits; i++) {
        // A stopped device reports the renderer broken, so the session re-creates it.
        if (SDL_GetAudioDeviceStatus(m_audioDevice) == SDL_AUDIO_STOPPED) {
            return false;
        }
        // Whole packets in SDL's queue: 21120 queued bytes over 1920-byte packets make 11, above
        // ten, so it waits. After the last wait the packet is queued anyway.
        if (SDL_GetQueuedAudioSize(m_audioDevice) / Uint32(m_frameSize) <= kMaxSdlQueuedPackets) {
            break;
        }
        SDL_Delay(1);
    }

    // A short decode never holds more than the packet buffer.
    Uint32 length = Uint32(std::min(bytes, m_frameSize));
    // A failed queue is logged but still returns true, so the renderer is kept.
    if (SDL_QueueAudio(m_audioDevice, m_audioBuffer, length) < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to queue audio sample: %s", SDL_GetError());
    }
    return true;
}

int SdlAudioRenderer::capabilityFlags()
{
    // Packets of any duration, without direct submit.
    return AUDIO_CAPABILITY_ANY_DURATION;
}

void SdlAudioRenderer::pause()
{
    if (m_audioDevice != 0) {
        SDL_PauseAudioDevice(m_audioDevice, 1);
        // Clearing the queue drops the audio held when the host went silent.
        SDL_ClearQueuedAudio(m_audioDevice);
    }
}

void SdlAudioRenderer::resume()
{
    if (m_audioDevice != 0) {
        // Clearing before unpausing keeps audio queued during the pause from playing first.
        SDL_ClearQueuedAudio(m_audioDevice);
        SDL_PauseAudioDevice(m_audioDevice, 0);
    }
}

int SdlAudioRenderer::sampleFormat()
{
    return kAudioSampleFormatFloat;
}
