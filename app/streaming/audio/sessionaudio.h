#pragma once

// The session's side of the core's audio sink: decodes every Opus packet
// straight into the live renderer's buffer, and keeps the sound alive through
// renderer failures, host-requested resets and device changes by re-creating
// the renderer every 200th packet while there is none.
//
// Threads: init and cleanup run on the thread that starts and stops the
// connection, onAudioSample on the core's audio thread (never two of these at
// once); requestReset and setMuted on the stream window's thread; pause and
// resume on the core's control-stream thread.

#include "core/corerecords.h"
#include "streaming/audio/audiorenderer.h"

#include <opus_multistream.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class SessionAudio {
public:
    using RendererFactory = std::function<IAudioRenderer*(const OPUS_STREAM_LAYOUT*)>;
    using TickSource = std::function<uint32_t()>;

    // The factory and clock default to makeAudioOutput and SDL's tick.
    explicit SessionAudio(RendererFactory factory = {}, TickSource ticks = {});
    ~SessionAudio();
    SessionAudio(const SessionAudio&) = delete;
    SessionAudio& operator=(const SessionAudio&) = delete;

    // The audio sink's entries.
    int onAudioInit(int audioLayout, const OPUS_STREAM_LAYOUT* layout, void* context, int flags);
    void onAudioCleanup();
    void onAudioSample(const char* data, int length);

    // Creates the renderer and the decoder from the received layout.
    bool createAudioDecoder();

    // The renderer chosen by "TW_AUDIO", opened for the layout; null when
    // none opens. The caller owns the result.
    static IAudioRenderer* makeAudioOutput(const OPUS_STREAM_LAYOUT* layout);
    // Capability bits of the renderer the factory would choose (0: none
    // opens), and whether one opens at all. Each probe opens a real device.
    static int probeAudioOutputCaps(int audioLayout);
    static bool canOpenAudioOutput(int audioLayout);

    void requestReset() { m_audioResetRequested.store(true, std::memory_order_release); }
    void setMuted(bool muted) { m_audioMuted.store(muted, std::memory_order_relaxed); }
    bool muted() const { return m_audioMuted.load(std::memory_order_relaxed); }

    // The host's audio went silent / came back.
    void pause();
    void resume();

    int packetCount() const { return m_audioPacketCount; }
    uint32_t dropUntilTick() const { return m_audioDropUntilTick; }
    bool hasRenderer() const { return m_audioRenderer != nullptr; }
    const OPUS_STREAM_LAYOUT& activeLayout() const { return m_activeOpusLayout; }

private:
    void dropRenderer();

    RendererFactory m_factory;
    TickSource m_ticks;

    // Guards replacing the renderer against pause and resume from the
    // control-stream thread; the audio thread reads the pointer without it.
    std::mutex m_rendererLock;
    IAudioRenderer* m_audioRenderer = nullptr;
    OpusMSDecoder* m_opusDecoder = nullptr;
    OPUS_STREAM_LAYOUT m_activeOpusLayout{};
    OPUS_STREAM_LAYOUT m_receivedOpusLayout{};
    int m_audioPacketCount = 0;
    uint32_t m_audioDropUntilTick = 0;
    std::atomic<bool> m_audioMuted{false};
    std::atomic<bool> m_audioResetRequested{false};
};
