// The input stream's test fixture: the stream launched against the fake
// host's input receiver for each host generation, with the control stream's
// carrier replaced by a recorder that a test can hold shut (the gate).
#pragma once

#include "connectionrecorder.h"
#include "nettestutil.h"
#include "pythonpeer.h"

#include "core/connection.h"
#include "core/controlinputtap.h"
#include "core/inputinternal.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "core/platform.h"
#include "core/streamstages.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inputstreamtest {

const char kKeyHex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const char kIvHex[] = "a1a2a3a4b1b2b3b4c1c2c3c4d1d2d3d4";

inline std::vector<uint8_t> fromHex(const char* hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        bytes.push_back((uint8_t)std::stoi(std::string(hex + i, 2), nullptr, 16));
    }
    return bytes;
}

inline std::string toHex(const void* data, int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length; i++) {
        uint8_t b = ((const uint8_t*)data)[i];
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// What the input stream handed to the control stream's carrier.
struct CarriedMessage {
    std::string hex;
    int channel;
    uint32_t flags;
    bool more;
    std::thread::id thread;   // the thread that sent it
};

struct Carrier {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CarriedMessage> messages;
    int flushes = 0;
    bool gateClosed = false;   // the carrier blocks while set
    bool waiting = false;      // the send thread waits at the gate
    int result = 0;
};
inline Carrier carrier;

inline int recordInput(const void* packet, int length, uint8_t channel, uint32_t flags, bool moreData)
{
    std::unique_lock<std::mutex> lock(carrier.mutex);
    carrier.waiting = true;
    carrier.changed.notify_all();
    carrier.changed.wait_for(lock, std::chrono::seconds(10), [] { return !carrier.gateClosed; });
    carrier.waiting = false;
    carrier.messages.push_back({toHex(packet, length), channel, flags, moreData, std::this_thread::get_id()});
    carrier.changed.notify_all();
    return carrier.result;
}

inline void recordFlush()
{
    std::lock_guard<std::mutex> lock(carrier.mutex);
    carrier.flushes++;
}

struct Profile {
    const char* name;
    const char* version;
};

// Host generations and dialects: TCP and CBC (3, 4), the control stream with
// CBC (5) and GCM (7.1.415), plain over the control stream (7.1.431), and a
// Sunshine-protocol host.
const Profile kG3 = {"G3", "3.0.1.0"};
const Profile kG4 = {"G4", "4.1.0.0"};
const Profile kG5 = {"G5", "5.0.1.0"};
const Profile kG7 = {"G7", "7.1.415.0"};
const Profile kNV = {"NV", "7.1.431.0"};
const Profile kSS = {"SS", "7.1.431.-1"};
const Profile kProfiles[] = {kG3, kG4, kG5, kG7, kNV, kSS};

inline bool usesTcp(const Profile& profile)
{
    return profile.version[0] < '5';
}

// The TCP port the older generations take input on: fixed by the protocol.
constexpr uint16_t kOlderHostsInputPort = 35043;

// Empty when a receiver can listen on the older hosts' input port on this
// process's loopback address, else why not (another program holds the port
// on all addresses), for GTEST_SKIP.
inline std::string olderHostsInputPortTaken()
{
    return tcpPortTakenReason(processLoopbackAddress().c_str(), kOlderHostsInputPort);
}

// One decoded packet as the fake host saw it.
struct Decoded {
    std::string text;
    int channel = -1;
    int flags = -1;
    bool more = false;
};

// What a connection sets up before its input stream is prepared: the host's
// version and features, and the input keys.
inline void setUpHost(const Profile& profile)
{
    parseAppVersion(profile.version, hostVersionQuad);
    hostFeatureFlags = HOST_FEATURE_PEN_TOUCH_EVENTS | HOST_FEATURE_CONTROLLER_TOUCH_EVENTS;
    negotiatedFeatures = 0;
    zeroStreamSettings(&streamSettings);
    std::vector<uint8_t> key = fromHex(kKeyHex);
    std::vector<uint8_t> iv = fromHex(kIvHex);
    memcpy(streamSettings.inputAesKey, key.data(), 16);
    memcpy(streamSettings.inputAesIv, iv.data(), 16);
}

// The id of this process's thread named `name`, or 0.
inline pid_t threadNamed(const char* name)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) {
            return (pid_t)std::stol(entry.path().filename().string());
        }
    }
    return 0;
}

// The system call the thread `tid` of this process sleeps in, or -1 while
// it runs (or is gone).
inline long sleepingSyscallOf(pid_t tid)
{
    std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream statFile(task + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The state follows the parenthesised name.
    size_t close = stat.rfind(')');
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::ifstream syscallFile(task + "/syscall");
    long number = -1;
    syscallFile >> number;   // "running" reads as no number
    return state == 'S' && syscallFile ? number : -1;
}

// Waits (at most 5 s) until the thread named `name` sleeps in a futex wait
// (a condition variable or a lock). The caller knows which wait that is.
inline bool waitUntilThreadSleepsOnAFutex(const char* name)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t tid = threadNamed(name);
        if (tid != 0 && sleepingSyscallOf(tid) == SYS_futex) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class InputStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listenerCallbacks = recordingListener();
        initializeClocks();
        initializeSockets();
        std::lock_guard<std::mutex> lock(carrier.mutex);
        carrier.messages.clear();
        carrier.flushes = 0;
        carrier.gateClosed = false;
        carrier.result = 0;
        controlInputRecorder = recordInput;
        controlFlushRecorder = recordFlush;
        controlInputInTransit = false;
    }
    void TearDown() override
    {
        controlInputRecorder = nullptr;
        controlFlushRecorder = nullptr;
        cleanupSockets();
    }

    // Prepares and launches the input stream for `profile`; the fake host's
    // receiver listens on this process's loopback address for the TCP
    // generations (their port is fixed: a test checks olderHostsInputPortTaken()
    // first).
    void launch(const Profile& profile)
    {
        const std::string ip = processLoopbackAddress();
        current = profile;
        setUpHost(profile);

        std::vector<std::string> args = {"--version", profile.version, "--key", kKeyHex, "--iv", kIvHex};
        if (usesTcp(profile)) {
            args.insert(args.end(), {"--bind", ip});
        } else {
            args.push_back("--stdin");
        }
        receiver = std::make_unique<PythonPeer>("gamestream_host.input", args);
        if (usesTcp(profile)) {
            ASSERT_TRUE(receiver->readLine(30000).contains("tcp_port")) << "the input receiver did not start";
            remoteAddress = addressOf(ip.c_str(), 0, &remoteAddressLength);
        }
        prepareInputStream();
        ASSERT_EQ(launchInputStream(), 0) << recordedLogText();
    }

    // Halts and releases the stream and returns what the fake host decoded.
    std::vector<Decoded> finish()
    {
        haltInputStream();
        releaseInputStream();
        if (!usesTcp(current)) {
            std::lock_guard<std::mutex> lock(carrier.mutex);
            for (const CarriedMessage& m : carrier.messages) {
                receiver->writeLine("{\"hex\": \"" + m.hex + "\", \"channel\": " + std::to_string(m.channel) +
                                    ", \"flags\": " + std::to_string(m.flags) +
                                    ", \"more\": " + (m.more ? "true" : "false") + "}");
            }
            receiver->writeLine("{\"end\": true}");
        }
        std::vector<Decoded> decoded;
        for (const QJsonObject& line : receiver->readUntil("done", 30000)) {
            if (line.contains("packet")) {
                Decoded d;
                d.text = line["packet"].toString().toStdString();
                d.channel = line["channel"].toInt(-1);
                d.flags = line["flags"].toInt(-1);
                d.more = line["more"].toBool();
                decoded.push_back(d);
            }
        }
        receiver.reset();
        return decoded;
    }

    static std::vector<std::string> texts(const std::vector<Decoded>& decoded)
    {
        std::vector<std::string> result;
        for (const Decoded& d : decoded) {
            result.push_back(d.text);
        }
        return result;
    }

    static size_t carriedCount()
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        return carrier.messages.size();
    }
    // Waits (bounded) until `count` messages were carried.
    static bool waitForCarried(size_t count)
    {
        std::unique_lock<std::mutex> lock(carrier.mutex);
        return carrier.changed.wait_for(lock, std::chrono::seconds(5),
                                        [count] { return carrier.messages.size() >= count; });
    }

    void closeGate()
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        carrier.gateClosed = true;
    }
    // Waits until the send thread is held at the gate.
    bool waitAtGate()
    {
        std::unique_lock<std::mutex> lock(carrier.mutex);
        return carrier.changed.wait_for(lock, std::chrono::seconds(10), [] { return carrier.waiting; });
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(carrier.mutex);
        carrier.gateClosed = false;
        carrier.changed.notify_all();
    }

    Profile current = kNV;
    std::unique_ptr<PythonPeer> receiver;
};

}   // namespace inputstreamtest
