// Opus packets as the host sends them, through the session's audio path
// into a renderer that only checks what it is handed: a packet must never
// make the path write past the lent buffer or commit more than it holds.
// The first byte picks the layout (stereo, 5.1, 7.1); the rest is packets,
// each preceded by its length byte.

#include "streaming/audio/sessionaudio.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class CheckingRenderer : public IAudioRenderer {
public:
    bool openOutput(const OPUS_STREAM_LAYOUT*) override { return true; }
    void* acquireBuffer(int* size) override
    {
        m_buffer.assign(size_t(*size), 0);
        m_size = *size;
        return m_buffer.data();
    }
    bool commitBuffer(int bytes) override
    {
        if (bytes < 0 || bytes > m_size) {
            std::abort();
        }
        return true;
    }
    int capabilityFlags() override { return 0; }
    int sampleFormat() override { return kAudioSampleFormatFloat; }

private:
    std::vector<unsigned char> m_buffer;
    int m_size = 0;
};

OPUS_STREAM_LAYOUT layoutFor(uint8_t selector)
{
    OPUS_STREAM_LAYOUT layout{};
    layout.sampleRate = 48000;
    layout.samplesPerFrame = (selector & 0x10) ? 480 : 240;
    static const uint8_t stereo[] = {0, 1};
    static const uint8_t s51[] = {0, 4, 1, 5, 2, 3};
    static const uint8_t s71[] = {0, 6, 1, 7, 2, 3, 4, 5};
    switch (selector % 3) {
    case 0:
        layout.channelCount = 2, layout.streams = 1, layout.coupledStreams = 1;
        std::memcpy(layout.mapping, stereo, sizeof(stereo));
        break;
    case 1:
        layout.channelCount = 6, layout.streams = 4, layout.coupledStreams = 2;
        std::memcpy(layout.mapping, s51, sizeof(s51));
        break;
    default:
        layout.channelCount = 8, layout.streams = 5, layout.coupledStreams = 3;
        std::memcpy(layout.mapping, s71, sizeof(s71));
        break;
    }
    return layout;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    SessionAudio audio([](const OPUS_STREAM_LAYOUT*) -> IAudioRenderer* { return new CheckingRenderer(); },
                       [] { return uint32_t(1); });
    OPUS_STREAM_LAYOUT layout = layoutFor(data[0]);
    audio.onAudioInit(0, &layout, nullptr, 0);
    size_t at = 1;
    while (at < size) {
        size_t length = std::min<size_t>(data[at], size - at - 1);
        audio.onAudioSample(reinterpret_cast<const char*>(data + at + 1), int(length));
        at += 1 + length;
    }
    return 0;
}
