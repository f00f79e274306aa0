/*
 * Builds the inputs and probes of the audio tests. hostLayout fills an Opus multistream layout,
 * and SineEncoder encodes it into packets holding one sine per channel at channelFrequency; a
 * running sample count carries time across packets, so consecutive packets join without a phase
 * jump. On the output side, strongestFrequency rejects a quiet channel by its RMS and then ranks
 * the candidate tones of that one channel with a Goertzel filter. SdlLogCapture installs its own
 * SDL log output function for its lifetime and puts the earlier one back when destroyed.
 */
#include "audio/audiotestutil.h"

#include <SDL.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace audiotest {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    // The condition runs before the deadline check. A condition that already holds returns true
    // without sleeping, and one that turns true after the last sleep still counts, even past the
    // deadline.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

OPUS_STREAM_LAYOUT hostLayout(int channels, int samplesPerFrame)
{
    OPUS_STREAM_LAYOUT layout{};
    layout.sampleRate = 48000;
    layout.channelCount = channels;
    layout.samplesPerFrame = samplesPerFrame;
    const unsigned char* mapping = nullptr;
    static const unsigned char stereo[] = {0, 1};
    static const unsigned char surround51[] = {0, 4, 1, 5, 2, 3};
    static const unsigned char surround71[] = {0, 6, 1, 7, 2, 3, 4, 5};
    switch (channels) {
    case 2:
        // Each coupled stream decodes to two channels, so channels = streams + coupledStreams:
        // stereo is 1+1, 5.1 is 4+2 and 7.1 is 5+3.
        layout.streams = 1;
        layout.coupledStreams = 1;
        mapping = stereo;
        break;
    case 6:
        layout.streams = 4;
        layout.coupledStreams = 2;
        mapping = surround51;
        break;
    case 8:
        layout.streams = 5;
        layout.coupledStreams = 3;
        mapping = surround71;
        break;
    // Any other count, 1 included, throws std::invalid_argument.
    default:
        throw std::invalid_argument("unsupported channel count");
    }
    // Copies exactly `channels` bytes of the chosen table into layout.mapping.
    std::memcpy(layout.mapping, mapping, size_t(channels));
    return layout;
}

double channelFrequency(int channel)
{
    // The tones are 170 Hz apart: channel 0 sits at 440 Hz and channel 7 at 1630 Hz.
    return 440.0 + 170.0 * channel;
}

std::vector<double> channelFrequencies(int count)
{
    std::vector<double> result;
    for (int i = 0; i < count; i++) {
        result.push_back(channelFrequency(i));
    }
    return result;
}

SineEncoder::SineEncoder(const OPUS_STREAM_LAYOUT& layout, float amplitude)
    : m_layout(layout), m_amplitude(amplitude)
{
    int error = OPUS_OK;
    m_encoder = opus_multistream_encoder_create(layout.sampleRate, layout.channelCount, layout.streams,
                                                layout.coupledStreams, layout.mapping,
                                                OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (m_encoder == nullptr) {
        throw std::runtime_error("opus encoder: " + std::to_string(error));
    }
    // The bitrate is 96 kbit/s per pair of channels: 96000 for stereo, 288000 for 5.1 and 384000
    // for 7.1.
    opus_multistream_encoder_ctl(m_encoder, OPUS_SET_BITRATE(96000 * layout.channelCount / 2));
}

SineEncoder::~SineEncoder()
{
    opus_multistream_encoder_destroy(m_encoder);
}

std::vector<unsigned char> SineEncoder::nextPacket()
{
    const int frames = m_layout.samplesPerFrame;
    const int channels = m_layout.channelCount;
    std::vector<float> pcm(size_t(frames) * size_t(channels));
    for (int i = 0; i < frames; i++) {
        // Time comes from the samples already encoded. The second 240-frame packet starts at
        // sample 240, so its sine continues where the first packet left off.
        double t = double(m_sample + i) / m_layout.sampleRate;
        for (int c = 0; c < channels; c++) {
            // Samples are interleaved: frame i of channel c lands at i*channels+c, so frame 1 of
            // channel 0 in stereo is at index 2.
            pcm[size_t(i) * size_t(channels) + size_t(c)] =
                m_amplitude * float(std::sin(2 * M_PI * channelFrequency(c) * t));
        }
    }
    m_sample += frames;
    // The 4000-byte output buffer is cut down to the encoded length below; a negative return is an
    // Opus error code and throws.
    std::vector<unsigned char> packet(4000);
    int bytes = opus_multistream_encode_float(m_encoder, pcm.data(), frames, packet.data(), int(packet.size()));
    if (bytes < 0) {
        throw std::runtime_error("opus encode: " + std::to_string(bytes));
    }
    packet.resize(size_t(bytes));
    return packet;
}

static double goertzelPower(const std::vector<float>& s, int channels, int channel, int rate, double frequency)
{
    // w is the target frequency's angle per sample, for example 2π·440/48000 for channel 0's tone.
    const double w = 2 * M_PI * frequency / rate;
    const double coeff = 2 * std::cos(w);
    double q1 = 0;
    double q2 = 0;
    // Visits only the samples of `channel`, stepping over the other channels by the channel count.
    for (size_t i = size_t(channel); i < s.size(); i += size_t(channels)) {
        double q0 = coeff * q1 - q2 + s[i];
        q2 = q1;
        q1 = q0;
    }
    // Gives the squared magnitude at the frequency, not normalised by the sample count, so it only
    // compares candidates over the same samples.
    return q1 * q1 + q2 * q2 - coeff * q1 * q2;
}

double channelRms(const std::vector<float>& interleaved, int channels, int channel)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = size_t(channel); i < interleaved.size(); i += size_t(channels)) {
        sum += double(interleaved[i]) * interleaved[i];
        n++;
    }
    // A channel with no samples reports 0 instead of dividing by zero.
    return n ? std::sqrt(sum / double(n)) : 0;
}

int strongestFrequency(const std::vector<float>& interleaved, int channels, int channel, int rate,
                       const std::vector<double>& candidates, double minRms)
{
    if (channelRms(interleaved, channels, channel) < minRms) {
        return -1;
    }
    int best = -1;
    double bestPower = 0;
    for (size_t i = 0; i < candidates.size(); i++) {
        double power = goertzelPower(interleaved, channels, channel, rate, candidates[i]);
        // The comparison is strict: a tie keeps the earlier index, and if every power is 0 the
        // result stays -1.
        if (power > bestPower) {
            bestPower = power;
            best = int(i);
        }
    }
    return best;
}

SdlLogCapture::SdlLogCapture()
{
    SDL_LogOutputFunction fn = nullptr;
    SDL_LogGetOutputFunction(&fn, &m_previousData);
    m_previousFn = reinterpret_cast<void*>(fn);
    // Every category is raised to INFO so that info-level messages reach the capture.
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_INFO);
    // A lambda with no captures converts to the plain function pointer SDL needs; `this` travels
    // as the userdata pointer.
    SDL_LogSetOutputFunction(
        [](void* self, int category, SDL_LogPriority priority, const char* message) {
            output(self, category, int(priority), message);
        },
        this);
}

SdlLogCapture::~SdlLogCapture()
{
    SDL_LogSetOutputFunction(reinterpret_cast<SDL_LogOutputFunction>(m_previousFn), m_previousData);
}

void SdlLogCapture::output(void* self, int, int, const char* message)
{
    auto* capture = static_cast<SdlLogCapture*>(self);
    // Any thread that logs can land here, so each append takes the lock.
    std::lock_guard<std::mutex> guard(capture->m_lock);
    capture->m_lines.emplace_back(message);
}

std::vector<std::string> SdlLogCapture::lines() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy taken under the lock, so the caller can read it while logging goes on.
    return m_lines;
}

bool SdlLogCapture::contains(const std::string& text) const
{
    return count(text) > 0;
}

int SdlLogCapture::count(const std::string& text) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    for (const std::string& line : m_lines) {
        // Matches substrings, and a line counts once however often the text appears in it.
        if (line.find(text) != std::string::npos) {
            n++;
        }
    }
    return n;
}

void SdlLogCapture::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
}

} // namespace audiotest
