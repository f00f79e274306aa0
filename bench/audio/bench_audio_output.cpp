// Audio output latency through the session's audio path, at the host's pace
// (one 5 ms stereo Opus packet every 5 ms):
//   - decode only: the Opus decode into a plain buffer (the baseline),
//   - each renderer: packet handed to the path -> samples handed to the
//     device (the commit returned), and the audio queued towards the device
//     at steady state (SDL's queue, libsoundio's ring buffer), in ms.
// Every run checks that the decoded tone is the one encoded, so a broken
// path cannot report good figures.
//
//   bench_audio_output [seconds per backend, default 10]

#include "streaming/audio/sdlaudiorenderer.h"
#include "streaming/audio/sessionaudio.h"
#include "streaming/audio/soundioaudiorenderer.h"

#include <opus_multistream.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// 240 frames at 48000 Hz last 240 / 48000 = 5 ms, so every packet is one 5 ms stereo frame and 200
// of them make one second.
constexpr int kRate = 48000;
constexpr int kFrames = 240;
constexpr int kChannels = 2;
constexpr double kTone = 1000.0;

// One coupled stream carries both channels, with left mapped to 0 and right to 1; the encoder, the
// decoder and the session all take this same layout, so they agree on the channel order.
OPUS_STREAM_LAYOUT stereoLayout()
{
    OPUS_STREAM_LAYOUT layout{};
    layout.sampleRate = kRate;
    layout.channelCount = kChannels;
    layout.streams = 1;
    layout.coupledStreams = 1;
    layout.samplesPerFrame = kFrames;
    layout.mapping[0] = 0;
    layout.mapping[1] = 1;
    return layout;
}

// Encodes a continuous sine with the same sample on both channels; the index p * kFrames + i
// carries the phase across packets, so packet boundaries add no jumps.
std::vector<std::vector<unsigned char>> encodeTone(int packets)
{
    OPUS_STREAM_LAYOUT layout = stereoLayout();
    int error = 0;
    OpusMSEncoder* encoder = opus_multistream_encoder_create(kRate, kChannels, 1, 1, layout.mapping,
                                                             OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    std::vector<std::vector<unsigned char>> out;
    std::vector<float> pcm(kFrames * kChannels);
    for (int p = 0; p < packets; p++) {
        for (int i = 0; i < kFrames; i++) {
            // At 1000 Hz and 48000 Hz one period is 48 samples, so each 240-frame packet holds
            // exactly five periods at amplitude 0.4.
            float s = 0.4f * float(std::sin(2 * M_PI * kTone * double(p * kFrames + i) / kRate));
            pcm[size_t(i) * 2] = s;
            pcm[size_t(i) * 2 + 1] = s;
        }
        std::vector<unsigned char> packet(1500);
        int bytes = opus_multistream_encode_float(encoder, pcm.data(), kFrames, packet.data(), int(packet.size()));
        // A negative encoder return becomes an empty packet instead of a negative resize.
        packet.resize(size_t(std::max(bytes, 0)));
        out.push_back(std::move(packet));
    }
    opus_multistream_encoder_destroy(encoder);
    return out;
}

// Zero crossings per second of the left channel, halved: the tone's frequency.
double toneOf(const std::vector<float>& interleaved)
{
    int crossings = 0;
    // The step of 2 reads only left samples from the interleaved buffer, comparing each with the
    // previous left sample.
    for (size_t i = 2; i < interleaved.size(); i += 2) {
        crossings += (interleaved[i - 2] < 0) != (interleaved[i] < 0);
    }
    // A sine crosses zero twice per period; for example, 48000 frames (1 s) of 1000 Hz give about
    // 2000 crossings, and 2000 / 2 / 1 = 1000. An empty buffer gives 0, which fails the 20 Hz
    // check.
    double seconds = double(interleaved.size() / 2) / kRate;
    return seconds > 0 ? crossings / 2.0 / seconds : 0;
}

struct Figures {
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
    double queuedMs = 0;
    bool toneOk = false;
};

// Takes the vector by value, so sorting leaves the caller's order alone; the index floor(q * n) is
// clamped to n - 1, so q = 1.0 gives the maximum. With n = 2000, q = 0.99 picks index 1980.
double percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Times the decode call alone. Each sleep_until targets an absolute deadline that advances by 5
// ms, so decode time never delays later packets.
Figures decodeOnly(const std::vector<std::vector<unsigned char>>& packets)
{
    OPUS_STREAM_LAYOUT layout = stereoLayout();
    int error = 0;
    OpusMSDecoder* decoder = opus_multistream_decoder_create(kRate, kChannels, 1, 1, layout.mapping, &error);
    std::vector<float> buffer(kFrames * kChannels);
    std::vector<float> decoded;
    std::vector<double> times;
    auto next = Clock::now();
    for (const auto& p : packets) {
        auto t0 = Clock::now();
        int n = opus_multistream_decode_float(decoder, p.data(), int(p.size()), buffer.data(), kFrames, 0);
        auto t1 = Clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // The check keeps only about the first second: 2 * kRate floats are 48000 stereo frames,
        // and the last insert may overrun that by one packet.
        if (n > 0 && decoded.size() < size_t(kRate) * 2) {
            decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + n * kChannels);
        }
        next += std::chrono::milliseconds(5);
        std::this_thread::sleep_until(next);
    }
    opus_multistream_decoder_destroy(decoder);
    Figures f;
    f.p50Us = percentile(times, 0.5);
    f.p99Us = percentile(times, 0.99);
    f.maxUs = percentile(times, 1.0);
    f.toneOk = std::fabs(toneOf(decoded) - kTone) < 20;
    return f;
}

// Samples of the tone as the renderer received them: read back from the
// renderer's own buffer right after each commit is not possible for every
// backend, so the check decodes what the session decoded through a
// recording wrapper around the real renderer.
class Tap : public IAudioRenderer {
public:
    // Owns the inner renderer and deletes it; acquireBuffer remembers the buffer it hands out, so
    // that commitBuffer can copy what the session wrote there.
    explicit Tap(IAudioRenderer* inner) : m_inner(inner) {}
    ~Tap() override { delete m_inner; }
    bool openOutput(const OPUS_STREAM_LAYOUT* layout) override { return m_inner->openOutput(layout); }
    void* acquireBuffer(int* size) override
    {
        m_last = m_inner->acquireBuffer(size);
        return m_last;
    }
    bool commitBuffer(int bytes) override
    {
        // The copy reads the committed bytes as 4-byte floats (bytes / 4 of them) and stops at
        // about one second, like decodeOnly. It happens before the commit is forwarded, while the
        // buffer still belongs to the caller.
        if (m_last && bytes > 0 && samples.size() < size_t(kRate) * 2) {
            const float* f = static_cast<const float*>(m_last);
            samples.insert(samples.end(), f, f + bytes / 4);
        }
        return m_inner->commitBuffer(bytes);
    }
    int capabilityFlags() override { return m_inner->capabilityFlags(); }
    void pause() override { m_inner->pause(); }
    void resume() override { m_inner->resume(); }
    int sampleFormat() override { return m_inner->sampleFormat(); }
    IAudioRenderer* inner() const { return m_inner; }
    std::vector<float> samples;

private:
    IAudioRenderer* m_inner;
    void* m_last = nullptr;
};

bool throughRenderer(const char* backend, const std::vector<std::vector<unsigned char>>& packets, Figures& f)
{
    // Set before the session is built, so it is already in place when the renderer factory runs in
    // onAudioInit.
    setenv("TW_AUDIO", backend, 1);
    Tap* tap = nullptr;
    // The factory wraps whatever makeAudioOutput builds in a Tap and keeps a pointer to it, so the
    // loop can reach the real renderer. A null renderer stays null.
    SessionAudio audio([&](const OPUS_STREAM_LAYOUT* layout) -> IAudioRenderer* {
        IAudioRenderer* r = SessionAudio::makeAudioOutput(layout);
        tap = r ? new Tap(r) : nullptr;
        return tap;
    });
    OPUS_STREAM_LAYOUT layout = stereoLayout();
    audio.onAudioInit(AUDIO_LAYOUT_STEREO, &layout, nullptr, 0);
    // With no renderer, main reports that the backend has no output device.
    if (!audio.hasRenderer()) {
        return false;
    }
    std::vector<double> times;
    std::vector<double> queued;
    // 48 frames per ms * 2 channels * 4 bytes = 384 bytes per ms, which turns SDL's queued byte
    // count into milliseconds.
    const double bytesPerMs = kRate / 1000.0 * kChannels * 4;
    auto next = Clock::now();
    for (size_t i = 0; i < packets.size(); i++) {
        auto t0 = Clock::now();
        audio.onAudioSample(reinterpret_cast<const char*>(packets[i].data()), int(packets[i].size()));
        auto t1 = Clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // Queue depth is sampled only after the first quarter of the packets, so the filling at
        // start-up does not pull the steady-state mean down.
        if (i > packets.size() / 4 && audio.hasRenderer()) {
            if (auto* sdl = dynamic_cast<SdlAudioRenderer*>(tap->inner())) {
                queued.push_back(SDL_GetQueuedAudioSize(sdl->deviceId()) / bytesPerMs);
            } else if (auto* sio = dynamic_cast<SoundIoAudioRenderer*>(tap->inner())) {
                // libsoundio reports frames, and 48 frames make 1 ms at 48000 Hz.
                queued.push_back(sio->bufferedFrames() / (kRate / 1000.0));
            }
        }
        next += std::chrono::milliseconds(5);
        std::this_thread::sleep_until(next);
    }
    f.p50Us = percentile(times, 0.5);
    f.p99Us = percentile(times, 0.99);
    f.maxUs = percentile(times, 1.0);
    double sum = 0;
    for (double q : queued) {
        sum += q;
    }
    f.queuedMs = queued.empty() ? 0 : sum / double(queued.size());
    // A missing tap counts as a wrong tone.
    f.toneOk = tap && std::fabs(toneOf(tap->samples) - kTone) < 20;
    return true;
}

void print(const char* name, const Figures& f, const Figures& base, bool withQueue)
{
    std::printf("%-22s p50 %7.1f us  p99 %7.1f us  max %8.1f us  p99/decode %5.2f", name, f.p50Us, f.p99Us, f.maxUs,
                base.p99Us > 0 ? f.p99Us / base.p99Us : 0.0);
    if (withQueue) {
        std::printf("  queued %5.1f ms", f.queuedMs);
    }
    std::printf("  tone %s\n", f.toneOk ? "ok" : "WRONG");
}

} // namespace

int main(int argc, char** argv)
{
    // Any count below 1, including text that atoi reads as 0, becomes 1 second.
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // Falls back to SDL's dummy driver so the benchmark runs without sound hardware; a driver the
    // user set is kept.
    if (!std::getenv("SDL_AUDIODRIVER")) {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_ERROR);
    auto packets = encodeTone(seconds * 200);
    std::printf("%d packets of 5 ms stereo Opus at real-time pace, SDL driver %s\n", int(packets.size()),
                std::getenv("SDL_AUDIODRIVER"));

    Figures base = decodeOnly(packets);
    print("decode only", base, base, false);
    // Each wrong tone adds a failure. A missing SDL device counts as a failure, but a missing
    // libsoundio server does not; any failure makes the exit status 1.
    int failures = base.toneOk ? 0 : 1;

    Figures sdl;
    if (throughRenderer("sdl", packets, sdl)) {
        print("SDL renderer", sdl, base, true);
        failures += sdl.toneOk ? 0 : 1;
    } else {
        std::printf("SDL renderer: no output device\n");
        failures++;
    }
    Figures sio;
    if (throughRenderer("libsoundio", packets, sio)) {
        print("libsoundio renderer", sio, base, true);
        failures += sio.toneOk ? 0 : 1;
    } else {
        std::printf("libsoundio renderer: no sound server (start PulseAudio to measure it)\n");
    }
    return failures == 0 ? 0 : 1;
}
