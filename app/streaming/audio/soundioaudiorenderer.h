#pragma once

// Plays the stream through libsoundio, which pulls samples on an output
// thread of its own. Decoded packets go into libsoundio's single-producer,
// single-consumer ring buffer: the core's audio receive thread produces
// (acquire, commit, and the context callbacks flushed by a commit), the
// output thread consumes (write and error callbacks).
//
// Any trouble during playback (device change, backend loss, output error)
// marks the renderer for re-creation; the next commit then fails and the
// session replaces the renderer.

#include "streaming/audio/audiorenderer.h"

#include <soundio/soundio.h>

#include <atomic>

class SoundIoAudioRenderer : public IAudioRenderer {
public:
    SoundIoAudioRenderer() = default;
    ~SoundIoAudioRenderer() override;
    SoundIoAudioRenderer(const SoundIoAudioRenderer&) = delete;
    SoundIoAudioRenderer& operator=(const SoundIoAudioRenderer&) = delete;

    bool openOutput(const OPUS_STREAM_LAYOUT* layout) override;
    void* acquireBuffer(int* size) override;
    bool commitBuffer(int bytes) override;
    int capabilityFlags() override;
    int sampleFormat() override;

    // How well a device layout fits a stream of that many channels; higher is
    // better, one point off for every channel beyond the stream's.
    static int layoutScore(const SoundIoChannelLayout& layout, int streamChannels);
    // The best-scoring layout: the current one unless a listed layout
    // scores higher (ties keep the earlier).
    static const SoundIoChannelLayout* chooseLayout(const SoundIoChannelLayout* current,
                                                    const SoundIoChannelLayout* layouts, int count,
                                                    int streamChannels);
    // Points the side channels of a 6- or 8-channel stream's layout at the
    // stream's surround channels (every id is read as source index + 1).
    static void remapSideChannels(SoundIoChannelLayout& layout, int streamChannels);
    // Packets the ring buffer holds for a packet duration: the backend's
    // target latency (15 ms on WASAPI, 30 ms elsewhere), at least two.
    static int ringBufferPackets(double packetSeconds, bool wasapi);
    // Software latency asked of libsoundio: one packet's duration, computed
    // in whole milliseconds as the host's packets are.
    static double packetDurationSeconds(int samplesPerFrame, int sampleRate);

    // Whether libsoundio's ALSA backend can start with that device
    // directory. When its start fails early (no such directory, no inotify
    // instance or watch, no pipe left), the library's clean-up closes
    // descriptor 0 twice, whatever the process holds there; openOutput
    // therefore skips the backend unless this holds.
    static bool alsaBackendCanStart(const char* deviceDirectory);

    // Stream frames waiting in the ring buffer for the output thread.
    int bufferedFrames() const;
    bool needsReinit() const { return m_needsReinit.load(std::memory_order_relaxed); }
    const SoundIoChannelLayout& effectiveLayout() const { return m_effectiveLayout; }

private:
    static void onBackendDisconnect(SoundIo* soundIo, int err);
    static void onDevicesChanged(SoundIo* soundIo);
    static void onWrite(SoundIoOutStream* stream, int frameCountMin, int frameCountMax);
    static void onError(SoundIoOutStream* stream, int err);
    void write(SoundIoOutStream* stream, int frameCountMin, int frameCountMax);

    int m_channelCount = 0;
    SoundIo* m_soundIo = nullptr;
    SoundIoDevice* m_outputDevice = nullptr;
    SoundIoOutStream* m_outStream = nullptr;
    SoundIoRingBuffer* m_ringBuffer = nullptr;
    SoundIoChannelLayout m_effectiveLayout{};
    double m_softwareLatency = 0;
    std::atomic<double> m_measuredLatency{0};
    std::atomic<bool> m_needsReinit{false};
};
