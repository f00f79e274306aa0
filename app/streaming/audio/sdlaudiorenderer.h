#pragma once

// Plays the stream through SDL's queued audio (no SDL callback: the audio
// thread pushes samples). Latency is trimmed at commit time: packets are
// dropped while the core's own queue is behind, and the commit waits briefly
// while SDL holds more than ten packets.
//
// openOutput runs on the thread that creates the renderer, commitBuffer on
// the audio thread, pause and resume on the control-stream thread; SDL's
// queued-audio calls are safe across them.

#include "streaming/audio/audiorenderer.h"

#include <SDL.h>

class SdlAudioRenderer : public IAudioRenderer {
public:
    // Where the renderer reads how much audio waits in the core's decode
    // queue, in milliseconds. Process-wide; the session points it at the
    // core's queue. Null reads as 0.
    using QueuedAudioMsFn = int (*)();
    static void setQueuedAudioSource(QueuedAudioMsFn source);

    SdlAudioRenderer();
    ~SdlAudioRenderer() override;
    SdlAudioRenderer(const SdlAudioRenderer&) = delete;
    SdlAudioRenderer& operator=(const SdlAudioRenderer&) = delete;

    bool openOutput(const OPUS_STREAM_LAYOUT* layout) override;
    void* acquireBuffer(int* size) override;
    bool commitBuffer(int bytes) override;
    int capabilityFlags() override;
    void pause() override;
    void resume() override;
    int sampleFormat() override;

    // The sample frames asked of SDL for a packet of that many samples:
    // three packets, at least 480.
    static int requestedSampleFrames(int samplesPerFrame);

    // Whether the output SDL opens for a stream of `channelCount` channels
    // tells the sound server the channel order the stream is in (SDL's own:
    // for 7.1 front left, right, centre, LFE, back left, right, side left,
    // right). SDL's PulseAudio driver declares every 8-channel stream in the
    // order of 8-channel WAVE files instead, whose channels 7 and 8 are the
    // front left and right of centre: the side channels would never reach
    // the side speakers. Reads the driver that the constructor started.
    bool declaresChannelOrder(int channelCount) const;

    SDL_AudioDeviceID deviceId() const { return m_audioDevice; }
    int frameSize() const { return m_frameSize; }

private:
    SDL_AudioDeviceID m_audioDevice = 0;
    Uint8* m_audioBuffer = nullptr;
    int m_frameSize = 0;
};
