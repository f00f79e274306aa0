// An independent check of the wire format: the handshake with the fake host
// is captured on loopback and Wireshark's dissectors must read every RTSP
// message and the SDP offer without a malformed packet.

#include "connectionrecorder.h"
#include "fakehost.h"

#include "core/lifecycle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const kDumpcap = "/usr/bin/dumpcap";
const char* const kTshark = "/usr/bin/tshark";

int64_t nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A child process whose standard output (and, when asked, its standard
// error) comes back through a pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child spawnWithOutput(std::vector<std::string> arguments, bool withErrors)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int pipeFds[2];
    Child child;
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (withErrors) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    child.output = pipeFds[0];
    return child;
}

// Reads what the child writes until `until` appears in it, the child closes
// its output or the time runs out.
std::string readOutput(const Child& child, int timeoutMs, const std::string& until = "")
{
    std::string text;
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int left = int(deadline - nowMs());
        if (left <= 0 || (!until.empty() && text.find(until) != std::string::npos)) {
            return text;
        }
        pollfd item = {child.output, POLLIN, 0};
        if (poll(&item, 1, left) <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = read(child.output, buffer, sizeof(buffer));
        if (n <= 0) {
            return text;
        }
        text.append(buffer, size_t(n));
    }
}

// Waits (bounded) for the child to end: its exit status, or -1.
int finish(Child& child, int timeoutMs)
{
    int status = 0;
    int64_t deadline = nowMs() + timeoutMs;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        if (nowMs() > deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            close(child.output);
            return -1;
        }
        readOutput(child, 20);
    }
    close(child.output);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a command to its end and returns its standard output.
std::string run(const std::vector<std::string>& arguments, int* exitCode)
{
    Child child = spawnWithOutput(arguments, false);
    std::string output = readOutput(child, 60000);
    *exitCode = finish(child, 10000);
    return output;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) {
            result.push_back(line);
        }
    }
    return result;
}

// Every RTSP message tshark reads in the capture: request methods, replies
// with status 200 and SDP bodies, in frame order.
struct Dissection {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> methods;
    int replies = 0;
    int sdpBodies = 0;
};

Dissection dissect(const std::string& capture, const std::string& port)
{
    Dissection d;
    d.output = run({kTshark, "-r", capture, "-d", "tcp.port==" + port + ",rtsp", "-Y", "rtsp", "-T", "fields", "-e",
                    "rtsp.method", "-e", "rtsp.status", "-e", "sdp.version"},
                   &d.exitCode);
    for (const std::string& line : lines(d.output)) {
        std::istringstream fields(line);
        std::string method, status, sdpVersion;
        std::getline(fields, method, '\t');
        std::getline(fields, status, '\t');
        std::getline(fields, sdpVersion, '\t');
        if (!method.empty()) {
            d.methods.push_back(method);
        }
        d.replies += status == "200";
        d.sdpBodies += sdpVersion == "0";
    }
    return d;
}

bool waitUntilCapturing(const std::string& capture, int port)
{
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(uint16_t(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool capturing = false;
    for (int64_t deadline = nowMs() + 20000; !capturing && nowMs() < deadline;) {
        sendto(probe, "probe", 5, 0, (sockaddr*)&target, sizeof(target));
        usleep(100 * 1000);
        int exitCode = -1;
        capturing = !run({kTshark, "-r", capture, "-Y", "udp"}, &exitCode).empty();
    }
    close(probe);
    return capturing;
}

struct CaptureCase {
    const char* name;
    const char* profile;
    const char* appVersion;
    std::vector<std::string> methods;
};

void PrintTo(const CaptureCase& c, std::ostream* out)
{
    *out << c.profile;
}

class RtspCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(RtspCapture, EveryMessageDissectsAndOnlyTheMediaLineDeviates)
{
    if (access(kDumpcap, X_OK) != 0 || access(kTshark, X_OK) != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const CaptureCase& c = GetParam();
    FakeGameStreamHost host({"--profile", c.profile});
    std::string port = std::to_string(host.rtspPort());

    char dirTemplate[] = "/tmp/kivo-rtspcapture-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string capture = std::string(dirTemplate) + "/handshake.pcapng";

    Child dumpcap = spawnWithOutput({kDumpcap, "-i", "lo", "-f", "port " + port, "-w", capture}, true);
    ASSERT_GT(dumpcap.pid, 0);
    std::string started = readOutput(dumpcap, 20000, "Capturing on");
    if (started.find("Capturing on") == std::string::npos) {
        finish(dumpcap, 5000);
        std::filesystem::remove_all(dirTemplate);
        GTEST_SKIP() << "dumpcap cannot capture here: " << started;
    }

    // dumpcap reports that it captures a moment before its filter is in
    // place: send UDP datagrams to the port (the exchange itself is TCP)
    // until one shows in the file.
    ASSERT_TRUE(waitUntilCapturing(capture, host.rtspPort())) << "the capture never started";

    STREAM_SETTINGS settings = typicalStreamSettings();
    settings.audioLayout = AUDIO_LAYOUT_5_1;
    settings.videoFormatMask = VFMT_H264 | VFMT_HEVC;
    std::string url = host.rtspUrl();
    SERVER_INFORMATION server = {"127.0.0.1", c.appVersion, nullptr, url.c_str(), 0x1};
    SESSION_EVENT_CALLBACKS listener = recordingListener();
    // Only the handshake is captured: the connection stops where the control
    // stream would start.
    int (*controlStart)(void) = connectionStages[CONNECT_STAGE_CONTROL_OPEN].run;
    connectionStages[CONNECT_STAGE_CONTROL_OPEN].run = [] { return STAGE_NOT_AVAILABLE; };
    EXPECT_EQ(connectStream(&server, &settings, &listener, nullptr, nullptr, nullptr, 0, nullptr, 0),
              STAGE_NOT_AVAILABLE)
        << recordedLogText();
    connectionStages[CONNECT_STAGE_CONTROL_OPEN].run = controlStart;

    // dumpcap hands packets to its file in batches: read the file until the
    // whole exchange is in it (or the time is up), then stop the capture.
    Dissection dissection;
    for (int64_t deadline = nowMs() + 20000; nowMs() < deadline;) {
        dissection = dissect(capture, port);
        if (dissection.methods.size() >= c.methods.size() && dissection.replies >= int(c.methods.size())) {
            break;
        }
        usleep(100 * 1000);
    }
    kill(dumpcap.pid, SIGINT);
    EXPECT_EQ(finish(dumpcap, 10000), 0);
    dissection = dissect(capture, port);
    ASSERT_EQ(dissection.exitCode, 0) << dissection.output;

    // Every frame that an analyser found malformed or in error, with its
    // expert messages, and the same frames in full.
    const std::vector<std::string> faultQuery = {kTshark, "-r", capture, "-d", "tcp.port==" + port + ",rtsp",
                                                 "-Y", "_ws.malformed || _ws.expert.severity >= error"};
    int exitCode = -1;
    std::vector<std::string> fieldQuery = faultQuery;
    fieldQuery.insert(fieldQuery.end(), {"-T", "fields", "-e", "rtsp.method", "-e", "_ws.expert.message", "-e",
                                         "sdp.media"});
    std::string faults = run(fieldQuery, &exitCode);
    ASSERT_EQ(exitCode, 0) << faults;
    std::vector<std::string> detailQuery = faultQuery;
    detailQuery.push_back("-V");
    std::string detail = run(detailQuery, &exitCode);
    ASSERT_EQ(exitCode, 0);
    if (getenv("KIVO_KEEP_CAPTURE") == nullptr) {
        std::filesystem::remove_all(dirTemplate);
    }

    EXPECT_EQ(dissection.methods, c.methods) << dissection.output;
    EXPECT_EQ(dissection.replies, int(c.methods.size())) << dissection.output;
    // The host's SDP in the DESCRIBE reply and the client's offer.
    EXPECT_EQ(dissection.sdpBodies, 2) << dissection.output;

    // The one deviation: hosts expect the offer's media line as
    // "m=video <port>  " (two spaces, no transport or format), which SDP
    // analysers report as malformed. Nothing else may be.
    EXPECT_EQ(lines(faults), (std::vector<std::string>{"ANNOUNCE\tInvalid SDP whitespace (extra space character),"
                                                       "Invalid SDP line (missing required fields)\tvideo 47998  "}));
    size_t media = detail.find("Media Description, name and address (m): video 47998  ");
    ASSERT_NE(media, std::string::npos) << detail;
    auto errorsFrom = [&](size_t from) {
        int count = 0;
        for (size_t at = detail.find("[Expert Info (Error", from); at != std::string::npos;
             at = detail.find("[Expert Info (Error", at + 1)) {
            count++;
        }
        return count;
    };
    EXPECT_EQ(errorsFrom(0), 2) << detail;
    EXPECT_EQ(errorsFrom(media), 2) << detail;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, RtspCapture,
    ::testing::Values(CaptureCase{"Generation7", "gfe-7.1.431", "7.1.431.0",
                                  {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "SETUP", "ANNOUNCE", "PLAY"}},
                      CaptureCase{"Generation4", "gen4", "4.1.1000.0",
                                  {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "ANNOUNCE", "PLAY", "PLAY"}}),
    [](const ::testing::TestParamInfo<CaptureCase>& info) { return std::string(info.param.name); });

}
