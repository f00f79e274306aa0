// What an idle stream costs the client: the process's CPU time (user and
// system, all threads) while the control stream runs against the fake host
// (tests/fakes/gamestream_host/control.py) on loopback with no input and no
// video, for `seconds` of wall time, of which the first 60 % the host neither
// answers nor acknowledges, so that a reliable command stays in flight past
// the ping interval. Beside it, in the same run, the same process over the
// same wall time without a stream (the baseline). Prints both as a share of
// one core and their difference; the goal is that the stream adds less than
// 2 % of one core. Fails when the stream ended meanwhile or no ping reached
// the host after the silence.
//
//   scripts/build bench && build/bench/bench/core/bench_idle_control [seconds]

#include "connectionrecorder.h"
#include "controltestutil.h"
#include "core/connection.h"
#include "fakecontrolhost.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t cpuMicros()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

int64_t wallMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Share {
    int64_t cpuUs;
    int64_t wallUs;
    double percent() const { return wallUs > 0 ? 100.0 * double(cpuUs) / double(wallUs) : 0.0; }
};

// CPU and wall time while `during` runs and the rest of `seconds` passes.
template <typename During>
Share measure(int seconds, During during)
{
    const int64_t cpuBefore = cpuMicros();
    const int64_t begin = wallMicros();
    during();
    const int64_t left = int64_t(seconds) * 1000000 - (wallMicros() - begin);
    if (left > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(left));
    }
    return {cpuMicros() - cpuBefore, wallMicros() - begin};
}

double loadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    if (seconds < 2) {
        fprintf(stderr, "usage: %s [seconds >= 2]\n", argv[0]);
        return 2;
    }
    const int silentMs = seconds * 600;

    const Share baseline = measure(seconds, [] {});

    ControlConnection connection;
    connection.appVersion = "7.1.431.0";
    connection.hostIp = "127.0.14.60";
    try {
        FakeControlHost host({"--transport", "udp", "--bind", connection.hostIp, "--key", keyHex(connection),
                              "--encrypted", "--extended-iv"});
        connection.controlPort = uint16_t(host.port());
        ControlStages stages;
        if (stages.connect(connection) != 0) {
            fprintf(stderr, "the control stream did not start:\n%s\n", recordedLogText().c_str());
            return 1;
        }
        // A ping from the client: the stream is up and idle.
        if (!host.waitForMessages(0x0200, 1, 5000)) {
            fprintf(stderr, "no ping reached the host\n");
            return 1;
        }
        size_t pingsBefore = 0;
        const Share stream = measure(seconds, [&] {
            if (!host.command({{"op", "stall"}, {"ms", silentMs}}, silentMs + 5000)) {
                fprintf(stderr, "the host did not stall\n");
                exit(1);
            }
            pingsBefore = host.messagesOfType(0x0200).size();
        });
        if (waitForStreamEnded(1, 0)) {
            fprintf(stderr, "the stream ended while idle:\n%s\n", recordedLogText().c_str());
            return 1;
        }
        if (!host.waitForMessages(0x0200, pingsBefore + 1, 5000)) {
            fprintf(stderr, "no ping reached the host after the silence\n");
            return 1;
        }
        printf("idle control stream, %d s (host silent for the first %d ms), load average %.2f\n", seconds, silentMs,
               loadAverage());
        printf("  without a stream:   %8lld us CPU in %8lld us = %6.3f %% of one core\n", (long long)baseline.cpuUs,
               (long long)baseline.wallUs, baseline.percent());
        printf("  with an idle stream:%8lld us CPU in %8lld us = %6.3f %% of one core\n", (long long)stream.cpuUs,
               (long long)stream.wallUs, stream.percent());
        printf("  the stream adds %.3f %% of one core (goal: below 2 %%)\n", stream.percent() - baseline.percent());
    } catch (const std::exception& error) {
        fprintf(stderr, "the fake host did not start: %s\n", error.what());
        return 1;
    }
    return 0;
}
