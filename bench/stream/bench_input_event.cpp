// Latency of a key press on its way to the host: an SDL key event is pushed
// to SDL's queue, taken out as the stream window's loop does, handed to the
// stream input handler and carried by the core's input stream to the wire.
// Each sample runs from just before the push to the kernel's receive
// timestamp of the datagram (or TCP segment) that carries the packet at a
// loopback receiver this program holds, for both transports:
//
//   current host  a Sunshine-protocol host above 7.1.430: the plain input
//                 packet inside the encrypted control stream over reliable
//                 UDP. The receiver is a libenet host that acknowledges as a
//                 host does; it stamps every datagram as it arrives, opens
//                 each control message (AES-GCM, with OpenSSL directly) and
//                 matches every key packet with the datagram that carried it.
//   older host    generation 4: AES-CBC over the input stream's own TCP
//                 connection; the receiver undoes the chained CBC itself.
//
// Every round runs both paths in turn, `events` key events each (down and
// up by turns, `gap` us apart, 1000 by default, after a short warm-up), and
// prints their p50 and p99 with the load average; the summary gives the
// median and range of the rounds and the pooled percentiles. A lost, extra, undecryptable or
// wrong packet, or a timestamp outside the sample, fails the run.
//
//   scripts/build bench && build/bench/bench/stream/bench_input_event [events] [rounds] [gap-us]

#include "connectionrecorder.h"
#include "controltestutil.h"
#include "core/connection.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "core/platform.h"
#include "core/streamstages.h"
#include "settings/streamingpreferences.h"
#include "streaming/input/inputports.h"
#include "streaming/input/streaminputhandler.h"

#include "loopbacktiming.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <SDL.h>
#include <enet/enet.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kControlHostIp[] = "127.0.25.61";
const char kTcpHostIp[] = "127.0.25.60";
const int kWarmUpEvents = 200;
const int kReceiveLimitMs = 5000;
// The control stream's message type for input data (encrypted framing).
const uint16_t kInputDataType = 0x0206;
const uint8_t kKeyChannel = 2;

[[noreturn]] void fail(const std::string& why)
{
    fprintf(stderr, "FAILED: %s\n", why.c_str());
    exit(1);
}

double loadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t le32(const uint8_t* p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// A key packet as the host reads it: size field 10, magic 3 (down) or 4
// (up), the key code at byte 9.
struct KeyPacket {
    bool valid = false;
    bool down = false;
    uint16_t code = 0;
};

KeyPacket readKeyPacket(const uint8_t* p, size_t length)
{
    KeyPacket key;
    if (length < 14 || be32(p) != 10) {
        return key;
    }
    uint32_t magic = le32(p + 4);
    if (magic != 3 && magic != 4) {
        return key;
    }
    key.valid = true;
    key.down = magic == 3;
    key.code = le16(p + 9);
    return key;
}

// The key the benchmark presses: the handler sends SDL's A as 0x41.
bool isOurKey(const KeyPacket& key, bool down)
{
    return key.valid && key.down == down && (key.code & 0xFF) == 0x41;
}

// One key event through SDL's queue and the stream input handler.
class KeyEvents {
public:
    explicit KeyEvents(input::StreamInputHandler& handler) : m_handler(handler) {}

    void press(bool down)
    {
        SDL_Event event {};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.scancode = SDL_SCANCODE_A;
        event.key.keysym.sym = SDLK_a;
        SDL_PushEvent(&event);
        SDL_Event taken;
        while (SDL_PollEvent(&taken)) {
            m_handler.processEvent(taken);
        }
    }

private:
    input::StreamInputHandler& m_handler;
};

struct Figures {
    double p50Us = 0;
    double p99Us = 0;
};

Figures figuresOf(std::vector<int64_t> ns)
{
    std::sort(ns.begin(), ns.end());
    return {ns[ns.size() / 2] / 1000.0, ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0};
}

void sleepUs(int us)
{
    if (us > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
}

// ---------------------------------------------------------------------------
// Current hosts: a libenet host behind the control stream.

// The host side of the control stream. Its thread services the host, stamps
// every datagram as the kernel received it (SIOCGSTAMPNS, read in the
// library's receive hook before the datagram is handled), opens each
// message and records the key packets in arrival order.
class ControlReceiver {
public:
    ControlReceiver(const char* ip, const uint8_t key[16])
    {
        memcpy(m_key, key, sizeof(m_key));
        ENetAddress address {};
        enet_address_set_host_ip(&address, ip);
        address.port = 0;
        m_host = enet_host_create(&address, 1, 48, 0, 0);
        if (m_host == nullptr) {
            fail("the libenet host did not start");
        }
        ENetAddress bound {};
        enet_socket_get_address(m_host->socket, &bound);
        m_port = bound.port;
        // The first query switches the socket's receive timestamps on.
        timespec unused;
        ioctl(m_host->socket, SIOCGSTAMPNS, &unused);
        s_active = this;
        m_host->intercept = intercept;
        m_thread = std::thread([this] { run(); });
    }

    ~ControlReceiver()
    {
        m_stop = true;
        m_thread.join();
        s_active = nullptr;
        enet_host_destroy(m_host);
    }

    uint16_t port() const { return m_port; }

    // Waits (bounded) until `count` key packets arrived and returns the
    // last with its stamp; a fault or time-out fails the run.
    struct Arrival {
        KeyPacket key;
        int64_t stamp;
    };
    Arrival waitForKey(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool arrived = m_changed.wait_for(lock, std::chrono::milliseconds(kReceiveLimitMs),
                                          [&] { return m_keys.size() >= count || !m_fault.empty(); });
        if (!m_fault.empty()) {
            fail(m_fault);
        }
        if (!arrived) {
            fail("key packet " + std::to_string(count) + " did not arrive");
        }
        if (m_keys.size() > count) {
            fail("more key packets than key events");
        }
        return m_keys.back();
    }

    size_t keyCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_keys.size();
    }

private:
    struct Datagram {
        int64_t stamp;
        std::vector<uint8_t> bytes;
    };
    static int intercept(ENetHost* host, ENetEvent*)
    {
        ControlReceiver* self = s_active;
        timespec ts {};
        int64_t stamp = ioctl(host->socket, SIOCGSTAMPNS, &ts) == 0
                            ? int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec
                            : -1;
        self->m_recent.push_back({stamp, std::vector<uint8_t>(host->receivedData,
                                                              host->receivedData + host->receivedDataLength)});
        if (self->m_recent.size() > 64) {
            self->m_recent.pop_front();
        }
        return 0;   // the library handles the datagram as usual
    }

    void setFault(const std::string& why)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fault.empty()) {
            m_fault = why;
        }
        m_changed.notify_all();
    }

    // The stamp of the newest datagram that holds these message bytes.
    int64_t stampOf(const uint8_t* data, size_t length) const
    {
        for (auto it = m_recent.rbegin(); it != m_recent.rend(); ++it) {
            if (std::search(it->bytes.begin(), it->bytes.end(), data, data + length) != it->bytes.end()) {
                return it->stamp;
            }
        }
        return -1;
    }

    // Opens one message of the encrypted framing: type 0x0001, length,
    // sequence, 16-byte tag, then type, length and payload under AES-GCM
    // with the 12-byte IV of the client's sequence number.
    bool open(const uint8_t* data, size_t length, std::vector<uint8_t>* plain)
    {
        if (length < 28 || le16(data) != 0x0001 || le16(data + 2) != length - 4) {
            return false;
        }
        uint32_t sequence = le32(data + 4);
        uint8_t iv[12] = {uint8_t(sequence), uint8_t(sequence >> 8), uint8_t(sequence >> 16),
                          uint8_t(sequence >> 24), 0, 0, 0, 0, 0, 0, 'C', 'C'};
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        plain->resize(length - 24);
        int n = 0, tail = 0;
        bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof(iv), nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx, nullptr, nullptr, m_key, iv) == 1 &&
                  EVP_DecryptUpdate(ctx, plain->data(), &n, data + 24, int(length - 24)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(data + 8)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain->data() + n, &tail) == 1;
        EVP_CIPHER_CTX_free(ctx);
        return ok;
    }

    void received(const ENetEvent& event)
    {
        const uint8_t* data = event.packet->data;
        size_t length = event.packet->dataLength;
        std::vector<uint8_t> plain;
        if (!open(data, length, &plain)) {
            setFault("a control message did not open");
            return;
        }
        if (plain.size() < 4 || le16(plain.data() + 2) != plain.size() - 4) {
            setFault("a control message with a wrong inner length");
            return;
        }
        if (le16(plain.data()) != kInputDataType) {
            return;   // pings, start messages
        }
        KeyPacket key = readKeyPacket(plain.data() + 4, plain.size() - 4);
        if (!key.valid) {
            return;   // the haptics and cursor packets of the connection
        }
        if (event.channelID != kKeyChannel) {
            setFault("a key packet on channel " + std::to_string(event.channelID));
            return;
        }
        int64_t stamp = stampOf(data, length);
        if (stamp < 0) {
            setFault("a key packet without a stamped datagram");
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keys.push_back({key, stamp});
        m_changed.notify_all();
    }

    void run()
    {
        while (!m_stop) {
            ENetEvent event;
            int serviced = enet_host_service(m_host, &event, 2);
            if (serviced < 0) {
                setFault("the libenet host failed");
                return;
            }
            if (serviced == 0) {
                continue;
            }
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                received(event);
                enet_packet_destroy(event.packet);
            }
        }
    }

    static ControlReceiver* s_active;
    uint8_t m_key[16];
    ENetHost* m_host = nullptr;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::deque<Datagram> m_recent;   // the receive thread's
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Arrival> m_keys;
    std::string m_fault;
};

ControlReceiver* ControlReceiver::s_active = nullptr;

// Samples `count` key events, the first `warmUp` of them not kept; checks
// that packet i is a press for even i and a release for odd i.
template <typename Post, typename Arrived>
std::vector<int64_t> sample(int count, int warmUp, int gapUs, Post post, Arrived arrived)
{
    std::vector<int64_t> latencies;
    latencies.reserve(size_t(count));
    for (int i = 0; i < warmUp + count; i++) {
        const bool down = i % 2 == 0;
        const int64_t start = benchtiming::realtimeNs();
        post(down);
        const int64_t stamp = arrived(i, down);
        const int64_t now = benchtiming::realtimeNs();
        if (stamp < start || stamp > now) {
            fail("a receive timestamp outside its sample");
        }
        if (i >= warmUp) {
            latencies.push_back(stamp - start);
        }
        sleepUs(gapUs);
    }
    return latencies;
}

std::vector<int64_t> currentHostRound(KeyEvents& events, int count, int gapUs)
{
    ControlConnection connection;
    connection.appVersion = "7.1.431.-1";
    connection.hostIp = kControlHostIp;
    ControlReceiver receiver(connection.hostIp.c_str(), connection.key);
    connection.controlPort = receiver.port();

    // The stages up to the control stream as the control tests run them,
    // then the real input stream.
    const CONNECTION_STAGE inputLaunch = connectionStages[CONNECT_STAGE_INPUT_OPEN];
    std::vector<int64_t> latencies;
    {
        ControlStages stages;
        connectionStages[CONNECT_STAGE_INPUT_OPEN] = inputLaunch;
        if (stages.connect(connection) != 0) {
            fail("the stream did not start:\n" + recordedLogText());
        }
        latencies = sample(count, kWarmUpEvents, gapUs, [&](bool down) { events.press(down); },
                           [&](int i, bool down) {
                               ControlReceiver::Arrival arrival = receiver.waitForKey(size_t(i) + 1);
                               if (!isOurKey(arrival.key, down)) {
                                   fail("key packet " + std::to_string(i) + " is not the event sent");
                               }
                               return arrival.stamp;
                           });
        if (waitForStreamEnded(1, 0)) {
            fail("the stream ended during the round:\n" + recordedLogText());
        }
    }
    if (receiver.keyCount() != size_t(count + kWarmUpEvents)) {
        fail("key packets after the round");
    }
    return latencies;
}

// ---------------------------------------------------------------------------
// Older hosts: the input stream's own TCP connection with chained AES-CBC.

const uint8_t kCbcKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const uint8_t kCbcIv[16] = {1, 6, 11, 16, 21, 26, 31, 36, 41, 46, 51, 56, 61, 66, 71, 76};

std::vector<int64_t> olderHostRound(KeyEvents& events, int listener, int count, int gapUs)
{
    parseAppVersion("4.1.0.0", hostVersionQuad);
    zeroStreamSettings(&streamSettings);
    memcpy(streamSettings.inputAesKey, kCbcKey, 16);
    memcpy(streamSettings.inputAesIv, kCbcIv, 16);
    sockaddr_in host {};
    host.sin_family = AF_INET;
    inet_pton(AF_INET, kTcpHostIp, &host.sin_addr);
    memcpy(&remoteAddress, &host, sizeof(host));
    remoteAddressLength = sizeof(host);

    prepareInputStream();
    if (launchInputStream() != 0) {
        fail("the input stream did not connect");
    }
    int receiver = accept(listener, nullptr, nullptr);
    if (receiver < 0) {
        fail("no input connection");
    }
    benchtiming::enableRxTimestamps(receiver);
    timeval limit = {kReceiveLimitMs / 1000, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    // The host's side of the chain: one context for the whole connection.
    EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();
    if (cbc == nullptr || EVP_DecryptInit_ex(cbc, EVP_aes_128_cbc(), nullptr, kCbcKey, kCbcIv) != 1) {
        fail("no CBC context");
    }
    EVP_CIPHER_CTX_set_padding(cbc, 0);

    // A key packet is 14 bytes, padded to one block behind a 4-byte length.
    std::vector<int64_t> latencies = sample(
        count, kWarmUpEvents, gapUs, [&](bool down) { events.press(down); },
        [&](int i, bool down) {
            uint8_t message[20];
            int64_t stamp = benchtiming::receiveStamped(receiver, message, sizeof(message));
            if (stamp < 0) {
                fail("key packet " + std::to_string(i) + " did not arrive");
            }
            uint8_t plain[16];
            int n = 0;
            if (be32(message) != 16 || EVP_DecryptUpdate(cbc, plain, &n, message + 4, 16) != 1 || n != 16 ||
                plain[14] != 2 || plain[15] != 2 || !isOurKey(readKeyPacket(plain, 14), down)) {
                fail("key packet " + std::to_string(i) + " is not the event sent");
            }
            return stamp;
        });
    EVP_CIPHER_CTX_free(cbc);

    haltInputStream();
    releaseInputStream();
    // Nothing more may follow the last key packet.
    uint8_t extra;
    if (recv(receiver, &extra, 1, 0) != 0) {
        fail("bytes after the last key packet");
    }
    close(receiver);
    return latencies;
}

// ---------------------------------------------------------------------------

struct Path {
    const char* name;
    std::vector<Figures> rounds;
    std::vector<int64_t> pooled;
};

void summarise(const Path& path)
{
    auto medianAndRange = [&](double Figures::*field, double* median, double* low, double* high) {
        std::vector<double> values;
        for (const Figures& f : path.rounds) {
            values.push_back(f.*field);
        }
        std::sort(values.begin(), values.end());
        *median = values[values.size() / 2];
        *low = values.front();
        *high = values.back();
    };
    double p50, p50Low, p50High, p99, p99Low, p99High;
    medianAndRange(&Figures::p50Us, &p50, &p50Low, &p50High);
    medianAndRange(&Figures::p99Us, &p99, &p99Low, &p99High);
    Figures pooled = figuresOf(path.pooled);
    printf("%-14s p50 %7.1f us (%.1f-%.1f)  p99 %7.1f us (%.1f-%.1f)   pooled p50 %.1f p99 %.1f us\n", path.name,
           p50, p50Low, p50High, p99, p99Low, p99High, pooled.p50Us, pooled.p99Us);
}

}   // namespace

int main(int argc, char** argv)
{
    const int events = argc > 1 ? atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    // Events 1 ms apart, as a 1000 Hz mouse sends them. Events that come
    // back to back find the path warm and cost far less; the gap is what
    // makes each one pay for a path it has not run for a while.
    const int gapUs = argc > 3 ? atoi(argv[3]) : 1000;
    if (events < 100 || rounds < 1 || gapUs < 0) {
        fprintf(stderr, "usage: %s [events >= 100] [rounds >= 1] [gap-us >= 0]\n", argv[0]);
        return 2;
    }
    // Settings of their own; the gamepad database download goes nowhere.
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoBench"));
    QCoreApplication::setApplicationName(QStringLiteral("input-event"));
    QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));
    QCoreApplication app(argc, argv);
    SDL_SetHint("SDL_JOYSTICK_DISABLE_UDEV", "1");
    if (SDL_Init(SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    if (enet_initialize() != 0) {
        fprintf(stderr, "enet_initialize failed\n");
        return 1;
    }
    initializeClocks();
    initializeSockets();

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(35043);
    inet_pton(AF_INET, kTcpHostIp, &address.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) {
        perror("bind 35043");
        return 1;
    }

    StreamingPreferences prefs;
    input::StreamInputHandler handler(input::systemInputServices(), prefs, 1920, 1080);
    KeyEvents keyEvents(handler);

    printf("SDL key event -> input handler -> encrypted packet at the receiver (kernel receive timestamp),\n"
           "%d events per path and round, %d us apart, %d rounds\n",
           events, gapUs, rounds);
    Path current {"current host", {}, {}};
    Path older {"older host", {}, {}};
    for (int round = 1; round <= rounds; round++) {
        const double load = loadAverage();
        std::vector<int64_t> a = currentHostRound(keyEvents, events, gapUs);
        std::vector<int64_t> b = olderHostRound(keyEvents, listener, events, gapUs);
        Figures fa = figuresOf(a), fb = figuresOf(b);
        current.rounds.push_back(fa);
        older.rounds.push_back(fb);
        current.pooled.insert(current.pooled.end(), a.begin(), a.end());
        older.pooled.insert(older.pooled.end(), b.begin(), b.end());
        printf("round %d  load %5.2f  current host (GCM control stream, reliable UDP) p50 %7.1f p99 %7.1f us"
               "   older host (CBC over TCP) p50 %7.1f p99 %7.1f us\n",
               round, load, fa.p50Us, fa.p99Us, fb.p50Us, fb.p99Us);
    }
    printf("median (range) of %d rounds, load average now %.2f:\n", rounds, loadAverage());
    summarise(current);
    summarise(older);
    double p99s[64];
    int n = 0;
    for (const Figures& f : current.rounds) {
        if (n < 64) {
            p99s[n++] = f.p99Us;
        }
    }
    std::sort(p99s, p99s + n);
    printf("goal: current host p99 at most 100 us: median p99 %.1f us, %s\n", p99s[n / 2],
           p99s[n / 2] <= 100.0 ? "met" : "missed");

    close(listener);
    cleanupSockets();
    enet_deinitialize();
    SDL_Quit();
    return 0;
}
