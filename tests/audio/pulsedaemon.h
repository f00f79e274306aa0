#pragma once

// A private PulseAudio daemon for one test: its own runtime directory and
// socket, null sinks as the output devices, and parec recording a sink's
// monitor. The test process talks to it through PULSE_SERVER, which start()
// sets and the destructor clears.

#include <string>
#include <sys/types.h>
#include <vector>

namespace audiotest {

struct NullSink {
    std::string name;
    std::string channelMap; // PulseAudio's names, comma-separated
    int channels() const;
};

class PulseDaemon {
public:
    PulseDaemon() = default;
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Starts the daemon with the sinks (the first is the default) and waits,
    // bounded, until it answers. Empty on success, else why not.
    std::string start(const std::vector<NullSink>& sinks);
    // Ends the daemon at once (SIGKILL), as a crashed sound server would.
    void kill();
    // Runs pactl against the daemon; its exit code.
    int pactl(const std::string& arguments) const;
    // The channel map (PulseAudio's names, comma-separated) that the
    // playback streams of `process` declared, one entry per stream.
    std::vector<std::string> playbackChannelMaps(pid_t process) const;

    const std::string& directory() const { return m_dir; }

private:
    bool sinksRunLowLatency() const;

    pid_t m_pid = -1;
    std::vector<pid_t> m_keepers;
    std::string m_dir;
};

// Records a sink's monitor as interleaved 32-bit floats at 48 kHz in the
// sink's own channel map (no remixing) while it lives.
class MonitorRecorder {
public:
    MonitorRecorder(const PulseDaemon& daemon, const NullSink& sink);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool running() const { return m_pid > 0; }
    // Stops parec and returns what it recorded.
    std::vector<float> stop();

private:
    pid_t m_pid = -1;
    std::string m_path;
};

} // namespace audiotest
