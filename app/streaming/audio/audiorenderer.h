#pragma once

// The output side of the stream's sound: the session decodes each Opus packet
// straight into a buffer the renderer lends and hands the samples back to it.

#include "core/corerecords.h"

class IAudioRenderer {
public:
    virtual ~IAudioRenderer() = default;

    // Opens the output for the layout's sample rate, channel count and samples
    // per frame and starts playing; false when that is impossible.
    virtual bool openOutput(const OPUS_STREAM_LAYOUT* layout) = 0;

    // On entry *size is the byte size of one full packet; returns the memory
    // the next decoded packet goes into and may lower *size to the room it
    // has. Null: no room, the packet is skipped.
    virtual void* acquireBuffer(int* size) = 0;

    // Hands the bytes written into the acquired buffer to the output. False:
    // the renderer is broken and must be destroyed and re-created.
    virtual bool commitBuffer(int bytes) = 0;

    // CAPABILITY_DIRECT_SUBMIT and AUDIO_CAPABILITY_ANY_DURATION bits.
    virtual int capabilityFlags() = 0;

    // The host reported that its audio went silent / came back. Called on the
    // core's control-stream thread.
    virtual void pause() {}
    virtual void resume() {}

    // May rewrite the layout's mapping before the decoder is made for it.
    virtual void reorderChannels(OPUS_STREAM_LAYOUT* layout) { (void)layout; }

    // 1 for 32-bit float samples; anything else means signed 16-bit samples.
    virtual int sampleFormat() = 0;
};

constexpr int kAudioSampleFormatFloat = 1;
