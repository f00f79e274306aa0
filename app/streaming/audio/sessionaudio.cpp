/*
 * Decodes each Opus packet straight into a renderer's buffer and keeps a renderer alive across
 * failures. onAudioInit stores the received layout and calls createAudioDecoder, which gets a
 * renderer from the factory, lets it reorder a copy of the layout, and builds the multistream
 * decoder from that reordered copy; dropRenderer undoes both. onAudioSample drops the renderer on
 * a requested reset or a failed commit, and while there is none retries creation on every 200th
 * counted packet. After a successful retry, packets are skipped for as long as the creation took.
 * m_rendererLock is taken only to swap the renderer pointer and around pause and resume.
 */
#include "streaming/audio/sessionaudio.h"

#include "streaming/audio/sdlaudiorenderer.h"
#include "streaming/audio/soundioaudiorenderer.h"

#include <SDL.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Without a renderer, another one is tried at every 200th counted packet.
constexpr int kRecreateInterval = 200;

} // namespace

SessionAudio::SessionAudio(RendererFactory factory, TickSource ticks)
    : m_factory(factory ? std::move(factory) : RendererFactory(&SessionAudio::makeAudioOutput)),
      m_ticks(ticks ? std::move(ticks) : TickSource([] { return uint32_t(SDL_GetTicks()); }))
{
}

SessionAudio::~SessionAudio()
{
    // dropRenderer nulls both pointers, so running it again after an explicit onAudioCleanup does
    // nothing more.
    onAudioCleanup();
}

// Without a choice in "TW_AUDIO": SDL's output, else libsoundio's. Where
// SDL's driver would put some channels of the layout on the wrong speakers
// (7.1 through PulseAudio), libsoundio, which lays the stream out on the
// device's own channels, comes first, and SDL plays only when libsoundio
// cannot: misplaced side channels beat no sound at all.
static IAudioRenderer* openDefaultOutput(const OPUS_STREAM_LAYOUT* layout)
{
    auto sdl = std::make_unique<SdlAudioRenderer>();
    // When SDL is skipped here, the unopened object is kept so that it can still serve as the last
    // fallback below.
    if (sdl->declaresChannelOrder(layout->channelCount)) {
        if (sdl->openOutput(layout)) {
            return sdl.release();
        }
        // A failed SDL open is discarded, so the fallback below never tries SDL a second time.
        sdl.reset();
    } else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "SDL audio driver %s misplaces the channels of %d-channel sound; trying libsoundio first",
                    SDL_GetCurrentAudioDriver(), layout->channelCount);
    }
    auto soundIo = std::make_unique<SoundIoAudioRenderer>();
    if (soundIo->openOutput(layout)) {
        return soundIo.release();
    }
    soundIo.reset();
    // sdl is still non-null only when the channel-order check skipped it, making this SDL's first
    // and only attempt.
    if (sdl != nullptr && sdl->openOutput(layout)) {
        return sdl.release();
    }
    return nullptr;
}

IAudioRenderer* SessionAudio::makeAudioOutput(const OPUS_STREAM_LAYOUT* layout)
{
    // Lower-casing lets "SDL" and "LibSoundIO" match; an unset and an empty variable both take the
    // default order.
    const char* raw = std::getenv("TW_AUDIO");
    std::string backend = raw ? raw : "";
    for (char& c : backend) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }

    IAudioRenderer* renderer = nullptr;
    if (backend == "sdl") {
        renderer = new SdlAudioRenderer();
    } else if (backend == "libsoundio") {
        renderer = new SoundIoAudioRenderer();
    } else if (backend.empty()) {
        return openDefaultOutput(layout);
    } else {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unknown audio backend: %s", raw);
        return nullptr;
    }

    // An explicitly chosen backend gets no fallback: if it cannot open, the result is null.
    if (!renderer->openOutput(layout)) {
        delete renderer;
        return nullptr;
    }
    return renderer;
}

static OPUS_STREAM_LAYOUT probeLayout(int audioLayout)
{
    OPUS_STREAM_LAYOUT layout{};
    layout.sampleRate = 48000;
    // Bits 8 to 15 of audioLayout give the channel count, so 0x0800 probes 8 channels; 240 samples
    // at 48 kHz is a 5 ms packet.
    layout.channelCount = (audioLayout >> 8) & 0xFF;
    layout.samplesPerFrame = 240;
    return layout;
}

int SessionAudio::probeAudioOutputCaps(int audioLayout)
{
    OPUS_STREAM_LAYOUT layout = probeLayout(audioLayout);
    // The probe opens a real output, reads what it needs and closes it again.
    IAudioRenderer* renderer = makeAudioOutput(&layout);
    if (renderer == nullptr) {
        return 0;
    }
    int caps = renderer->capabilityFlags();
    delete renderer;
    return caps;
}

bool SessionAudio::canOpenAudioOutput(int audioLayout)
{
    OPUS_STREAM_LAYOUT layout = probeLayout(audioLayout);
    IAudioRenderer* renderer = makeAudioOutput(&layout);
    if (renderer == nullptr) {
        return false;
    }
    delete renderer;
    return true;
}

int SessionAudio::onAudioInit(int, const OPUS_STREAM_LAYOUT* layout, void*, int)
{
    // The host's layout is kept unmodified, so that every later re-creation starts from the host's
    // channel order rather than from an already reordered one.
    std::memcpy(&m_receivedOpusLayout, layout, sizeof(m_receivedOpusLayout));
    createAudioDecoder();
    // A stream whose sound cannot be opened still connects; the sample
    // callback tries again later.
    return 0;
}

bool SessionAudio::createAudioDecoder()
{
    IAudioRenderer* renderer = m_factory(&m_receivedOpusLayout);
    if (renderer == nullptr) {
        return false;
    }
    {
        // The renderer is published before the decoder exists, so pause and resume can reach it
        // from now on.
        std::lock_guard<std::mutex> guard(m_rendererLock);
        m_audioRenderer = renderer;
    }

    m_activeOpusLayout = m_receivedOpusLayout;
    // The renderer may rewrite the mapping; the decoder is built from the rewritten copy, so its
    // output channels arrive in the renderer's order.
    renderer->reorderChannels(&m_activeOpusLayout);

    int error = OPUS_OK;
    m_opusDecoder = opus_multistream_decoder_create(m_activeOpusLayout.sampleRate, m_activeOpusLayout.channelCount,
                                                    m_activeOpusLayout.streams, m_activeOpusLayout.coupledStreams,
                                                    m_activeOpusLayout.mapping, &error);
    // On failure the pointer is cleared under the lock before the delete, so pause and resume can
    // never reach a freed renderer.
    if (m_opusDecoder == nullptr) {
        {
            std::lock_guard<std::mutex> guard(m_rendererLock);
            m_audioRenderer = nullptr;
        }
        delete renderer;
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create decoder: %d", error);
        return false;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio stream has %d channels", m_activeOpusLayout.channelCount);
    return true;
}

void SessionAudio::dropRenderer()
{
    IAudioRenderer* renderer;
    {
        // The swap happens under the lock, but the delete happens outside it, so a slow teardown
        // never holds up pause or resume.
        std::lock_guard<std::mutex> guard(m_rendererLock);
        renderer = m_audioRenderer;
        m_audioRenderer = nullptr;
    }
    delete renderer;
    if (m_opusDecoder != nullptr) {
        opus_multistream_decoder_destroy(m_opusDecoder);
        m_opusDecoder = nullptr;
    }
}

void SessionAudio::onAudioCleanup()
{
    dropRenderer();
}

void SessionAudio::pause()
{
    std::lock_guard<std::mutex> guard(m_rendererLock);
    if (m_audioRenderer != nullptr) {
        m_audioRenderer->pause();
    }
}

void SessionAudio::resume()
{
    std::lock_guard<std::mutex> guard(m_rendererLock);
    if (m_audioRenderer != nullptr) {
        m_audioRenderer->resume();
    }
}

void SessionAudio::onAudioSample(const char* data, int length)
{
    // The priority is raised once, on the first packet, while the count is still zero.
    if (m_audioPacketCount == 0 && SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) < 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to set audio thread to high priority: %s", SDL_GetError());
    }

    if (m_audioDropUntilTick != 0) {
        // A signed difference stays correct across tick wrap-around: with an end of 100 and a
        // current tick of 4294967290, it gives 106, so dropping continues.
        if (int32_t(m_audioDropUntilTick - m_ticks()) > 0) {
            return;
        }
        m_audioDropUntilTick = 0;
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio drop window has ended");
    }

    // Packets dropped in the window are not counted, so they do not advance the re-creation
    // cadence.
    m_audioPacketCount++;

    // exchange consumes the request, so each reset request drops the renderer only once; a new one
    // comes at the next multiple of 200.
    if (m_audioResetRequested.exchange(false, std::memory_order_acq_rel)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "KiVo: [Audio] Performing soft audio reset (renderer+decoder reinit)");
        dropRenderer();
    }

    // A muted packet is counted but is neither decoded nor used to re-create a missing renderer.
    if (m_audioMuted.load(std::memory_order_relaxed)) {
        return;
    }

    if (m_audioRenderer != nullptr) {
        const bool useFloat = m_audioRenderer->sampleFormat() == kAudioSampleFormatFloat;
        // 4 bytes per sample for float, 2 for int16: 6 float channels give 24-byte frames, and 240
        // samples ask for 5760 bytes.
        const int bytesPerFrame = m_activeOpusLayout.channelCount * (useFloat ? 4 : 2);
        int size = m_activeOpusLayout.samplesPerFrame * bytesPerFrame;
        // The renderer may lower size to what it can take.
        void* buffer = m_audioRenderer->acquireBuffer(&size);
        if (buffer == nullptr) {
            return;
        }

        // The frame limit comes from the granted size, so the decoder never writes past the grant.
        const int frameSize = bytesPerFrame > 0 ? size / bytesPerFrame : 0;
        const auto* packet = reinterpret_cast<const unsigned char*>(data);
        auto decode = [&](const unsigned char* bytes, int count) {
            return useFloat ? opus_multistream_decode_float(m_opusDecoder, bytes, count, static_cast<float*>(buffer),
                                                            frameSize, 0)
                            : opus_multistream_decode(m_opusDecoder, bytes, count, static_cast<opus_int16*>(buffer),
                                                      frameSize, 0);
        };
        int samples = decode(packet, length);
        if (samples == OPUS_INVALID_PACKET || samples == OPUS_INTERNAL_ERROR) {
            // A corrupt packet is concealed as a lost one, never played as
            // whatever the buffer held.
            samples = decode(nullptr, 0);
        }
        // A negative decode result commits zero bytes.
        int bytes = samples > 0 ? samples * bytesPerFrame : 0;

        if (!m_audioRenderer->commitBuffer(bytes)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Reinitializing audio renderer after failure");
            dropRenderer();
        }
    }

    // A renderer dropped at packet 437 is next retried at 600, then at 800, and so on.
    if (m_audioRenderer == nullptr && m_audioPacketCount % kRecreateInterval == 0) {
        uint32_t t0 = m_ticks();
        if (createAudioDecoder()) {
            uint32_t t1 = m_ticks();
            // The window lasts as long as creation took: a 500 ms creation ending at tick 10000
            // drops packets until tick 10500.
            m_audioDropUntilTick = t1 + (t1 - t0);
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio reinitialization took %d ms - starting drop window",
                        int(t1 - t0));
        }
    }
}
