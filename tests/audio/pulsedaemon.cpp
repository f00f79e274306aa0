/*
 * Runs a throwaway PulseAudio daemon in a fresh temporary directory for one test and drives it
 * through external tools. spawn starts each child with a copy of the current environment. The
 * PULSE_SERVER that start() sets after launching the daemon therefore reaches the later pacat
 * keepers and parec recorders, and pactl reaches it through the shell. Every child is ended
 * through reap, which sets its pid to -1, so stopping the same process twice (stop() followed by a
 * destructor) does nothing the second time.
 */
#include "audio/pulsedaemon.h"

#include "audio/audiotestutil.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace audiotest {

namespace {

// Spawns a program with the current environment plus `extra`, its standard
// output to `outPath` (or /dev/null) and standard error to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, const std::string& outPath)
{
    // The environment is copied at call time, so a variable set after a child starts never reaches
    // that child.
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        env.emplace_back(*e);
    }
    for (const std::string& e : extra) {
        env.push_back(e);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    // Both descriptors are close-on-exec, but the copies dup2 makes in the child are not, so only
    // stdin, stdout and stderr carry into the program.
    int out = open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // All strings and pointer arrays are built before fork, so the child only rewires descriptors
    // and execs.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null, 0);
        dup2(out, 1);
        dup2(null, 2);
        execvpe(args[0], args.data(), envp.data());
        // Exits with code 127 when execvpe fails, for example when the program is not on PATH.
        _exit(127);
    }
    close(out);
    close(null);
    return pid;
}

void reap(pid_t& pid, int signal)
{
    if (pid <= 0) {
        return;
    }
    ::kill(pid, signal);
    int status = 0;
    // Polls for up to 5 s for the signalled child to exit. A child still running after that gets
    // SIGKILL and is waited for without a limit.
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

} // namespace

int NullSink::channels() const
{
    // There is one more channel than there are commas: "front-left,front-right" gives 2, and an
    // empty map gives 1.
    int n = 1;
    for (char c : channelMap) {
        n += c == ',';
    }
    return n;
}

PulseDaemon::~PulseDaemon()
{
    // The silent keeper streams end before the daemon they play into.
    for (pid_t& keeper : m_keepers) {
        reap(keeper, SIGTERM);
    }
    reap(m_pid, SIGTERM);
    unsetenv("PULSE_SERVER");
    if (!m_dir.empty()) {
        // Removes the whole runtime directory, including any recordings MonitorRecorder left in
        // it.
        std::string command = "rm -rf '" + m_dir + "'";
        (void)std::system(command.c_str());
    }
}

std::string PulseDaemon::start(const std::vector<NullSink>& sinks)
{
    // Each failure returns a non-empty reason; success is the empty string at the end.
    if (access("/usr/bin/pulseaudio", X_OK) != 0 || access("/usr/bin/parec", X_OK) != 0) {
        return "pulseaudio and parec are not installed (scripts/setup installs them)";
    }
    // mkdtemp creates the directory and replaces the trailing XXXXXX in place with a unique name.
    char dir[] = "/tmp/kivo-pulse-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return "mkdtemp failed";
    }
    m_dir = dir;
    const std::string socket = m_dir + "/native";
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--log-target=stderr",
                                     "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    for (const NullSink& sink : sinks) {
        argv.push_back("-L");
        // For a sink named "out" with map "front-left,front-right", this loads "module-null-sink
        // sink_name=out rate=48000 channels=2 channel_map=front-left,front-right".
        argv.push_back("module-null-sink sink_name=" + sink.name + " rate=48000 channels=" +
                       std::to_string(sink.channels()) + " channel_map=" + sink.channelMap);
    }
    // The daemon is spawned before PULSE_SERVER is set, with HOME and the XDG variables pointing
    // at the temporary directory.
    m_pid = spawn(argv, {"HOME=" + m_dir, "XDG_RUNTIME_DIR=" + m_dir, "XDG_CONFIG_HOME=" + m_dir}, "");
    // From here on, every spawned child and every pactl call reaches this daemon's socket.
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    if (!waitUntil([&] { return pactl("info") == 0; }, std::chrono::seconds(10))) {
        return "the PulseAudio daemon did not answer";
    }
    // The first sink becomes the default output.
    if (!sinks.empty() && pactl("set-default-sink " + sinks.front().name) != 0) {
        return "cannot choose the default sink";
    }
    // An idle null sink sleeps for its whole default latency (two seconds)
    // before it notices a new low-latency stream. A silent stream kept on
    // every sink holds them at a short latency, so a test's stream plays at
    // once.
    for (const NullSink& sink : sinks) {
        // Each keeper streams raw silence from /dev/zero at 5 ms latency, in its sink's own
        // channel count and map.
        m_keepers.push_back(spawn({"pacat", "--device=" + sink.name, "--latency-msec=5", "--raw", "--format=s16le",
                                   "--rate=48000", "--channels=" + std::to_string(sink.channels()),
                                   "--channel-map=" + sink.channelMap, "/dev/zero"},
                                  {}, ""));
    }
    if (!waitUntil([&] { return sinksRunLowLatency(); }, std::chrono::seconds(10))) {
        return "the null sinks did not settle at a short latency";
    }
    return {};
}

bool PulseDaemon::sinksRunLowLatency() const
{
    FILE* out = popen("pactl list sinks 2>/dev/null", "r");
    if (out == nullptr) {
        return false;
    }
    int seen = 0;
    bool allShort = true;
    char line[512];
    while (std::fgets(line, sizeof(line), out) != nullptr) {
        // "\tLatency: " is 10 characters long, so strtol starts at the value's first digit.
        const char* at = std::strstr(line, "\tLatency: ");
        if (at != nullptr) {
            seen++;
            allShort = allShort && std::strtol(at + 10, nullptr, 10) < 100000;
        }
    }
    pclose(out);
    // True only when there is one Latency line per keeper and every value is below 100000.
    return seen == int(m_keepers.size()) && allShort;
}

void PulseDaemon::kill()
{
    reap(m_pid, SIGKILL);
}

int PulseDaemon::pactl(const std::string& arguments) const
{
    std::string command = "pactl " + arguments + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // Returns pactl's exit code, or -1 when the shell did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> PulseDaemon::playbackChannelMaps(pid_t process) const
{
    std::vector<std::string> maps;
    // LC_ALL=C keeps pactl's labels in English so the prefixes below match.
    FILE* out = popen("LC_ALL=C pactl list sink-inputs 2>/dev/null", "r");
    if (out == nullptr) {
        return maps;
    }
    // Each stream's block names its map before its properties, among them
    // the process that plays it.
    const std::string owner = "application.process.id = \"" + std::to_string(process) + "\"";
    std::string map;
    char line[1024];
    while (std::fgets(line, sizeof(line), out) != nullptr) {
        const std::string text(line);
        // A new stream's block begins here. Clearing the map means a block without one records an
        // empty string.
        if (text.rfind("Sink Input #", 0) == 0) {
            map.clear();
        } else if (text.find("\tChannel Map: ") == 0) {
            // The prefix is 14 characters long, and the length runs to the last character before
            // the newline. "\tChannel Map: front-left,front-right\n" yields
            // "front-left,front-right": 22 characters, index 14 to 35.
            map = text.substr(14, text.find_last_not_of("\r\n") - 13);
        } else if (text.find(owner) != std::string::npos) {
            // The owning-process line comes after the map in the same block, so the map read last
            // belongs to this stream.
            maps.push_back(map);
        }
    }
    pclose(out);
    return maps;
}

MonitorRecorder::MonitorRecorder(const PulseDaemon& daemon, const NullSink& sink)
{
    // The recording lives in the daemon's directory, so it is removed along with the daemon.
    m_path = daemon.directory() + "/" + sink.name + ".raw";
    m_pid = spawn({"parec", "--device=" + sink.name + ".monitor", "--format=float32le", "--rate=48000",
                   "--channels=" + std::to_string(sink.channels()), "--channel-map=" + sink.channelMap, "--raw",
                   "--latency-msec=10"},
                  {}, m_path);
}

MonitorRecorder::~MonitorRecorder()
{
    // Does nothing after stop(), which has already reaped parec.
    reap(m_pid, SIGINT);
}

std::vector<float> MonitorRecorder::stop()
{
    // SIGINT ends parec, and reap waits for it to exit before the file is read.
    reap(m_pid, SIGINT);
    std::ifstream in(m_path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Four bytes make one float; a trailing partial sample is dropped, and memcpy is skipped for
    // an empty file.
    std::vector<float> samples(bytes.size() / 4);
    if (!samples.empty()) {
        std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    }
    return samples;
}

} // namespace audiotest
