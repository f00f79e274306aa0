#pragma once

// Helpers of the audio tests: host-like Opus layouts, an Opus encoder that
// makes one sine per channel (each channel its own frequency, so channel
// order shows in the output), a frequency probe and an SDL log capture.

#include "core/corerecords.h"

#include <opus_multistream.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace audiotest {

// Polls `condition` every few milliseconds until it holds (true) or `limit`
// has passed (false).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Layouts as a host sends them: stereo, 5.1 and 7.1 at 48 kHz, 5 ms packets.
OPUS_STREAM_LAYOUT hostLayout(int channels, int samplesPerFrame = 240);

// The tone of a channel: distinct, well inside Opus's pass band.
double channelFrequency(int channel);

class SineEncoder {
public:
    explicit SineEncoder(const OPUS_STREAM_LAYOUT& layout, float amplitude = 0.4f);
    ~SineEncoder();
    SineEncoder(const SineEncoder&) = delete;
    SineEncoder& operator=(const SineEncoder&) = delete;

    // The next packet of the tones (one frame of samplesPerFrame samples).
    std::vector<unsigned char> nextPacket();

private:
    OPUS_STREAM_LAYOUT m_layout;
    OpusMSEncoder* m_encoder = nullptr;
    float m_amplitude;
    long m_sample = 0;
};

// Index into `candidates` of the strongest of those frequencies in one
// channel of interleaved samples, or -1 when the channel is silent (RMS
// below `minRms`).
int strongestFrequency(const std::vector<float>& interleaved, int channels, int channel, int rate,
                       const std::vector<double>& candidates, double minRms = 0.02);

// The candidates 0..count-1 of channelFrequency.
std::vector<double> channelFrequencies(int count);

// Root mean square of one channel of interleaved samples.
double channelRms(const std::vector<float>& interleaved, int channels, int channel);

// Collects SDL log lines while it lives (any thread).
class SdlLogCapture {
public:
    SdlLogCapture();
    ~SdlLogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    int count(const std::string& text) const;
    void clear();

private:
    static void output(void* self, int category, int priority, const char* message);
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    void* m_previousFn = nullptr;
    void* m_previousData = nullptr;
};

} // namespace audiotest
