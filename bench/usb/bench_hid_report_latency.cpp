// Timed harness: how long a key press made through the HID report interface
// takes to reach the remote PC as the reply to its parked keyboard interrupt
// submit, on loopback. Three paths, each with the same number of samples,
// run in interleaved rounds:
//
//   baseline     the same 56-byte reply written by one thread on a loopback
//                TCP connection and read back by that thread at the other
//                end: no thread hand-off and no server work, so less than
//                either path below does (their floor)
//   same thread  the report call runs on the server's thread, as the stream
//                input handler makes it; the client's thread is blocked in
//                its read
//   any thread   the report call comes from the client's own thread, which
//                then reads
//
// Each sample starts just before the call (or the write) and ends when the
// reading thread has the whole 56-byte RET_SUBMIT; every reply is checked.
// Percentiles (over all rounds) and their ratios to the baseline's are
// printed with the load average.
//
//   bench_hid_report_latency [samples] [rounds]

#include "usb/virtualusbipserver.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReplySize = 56; // RET_SUBMIT header and an 8-byte report

void putBe32(unsigned char* at, uint32_t value)
{
    at[0] = value >> 24;
    at[1] = value >> 16;
    at[2] = value >> 8;
    at[3] = value;
}

void writeAll(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("write failed");
        }
        bytes += n;
        size -= size_t(n);
    }
}

void readAll(int fd, void* data, size_t size)
{
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, bytes, size, 0);
        if (n <= 0) {
            throw std::runtime_error("read failed");
        }
        bytes += n;
        size -= size_t(n);
    }
}

int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("connect failed");
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

void sendInterruptSubmit(int fd, uint32_t seqnum)
{
    unsigned char submit[48] = {};
    putBe32(submit, 1);
    putBe32(submit + 4, seqnum);
    putBe32(submit + 12, 1); // IN
    putBe32(submit + 16, 1); // endpoint 1
    putBe32(submit + 24, 8);
    writeAll(fd, submit, sizeof(submit));
}

struct Percentiles {
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
};

Percentiles percentiles(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * double(samples.size())))]; };
    return {at(0.50), at(0.90), at(0.99), samples.back()};
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// The reply a pressed (or released) A key gives: RET_SUBMIT, the submit's
// sequence number, an 8-byte keyboard report.
void fillReply(unsigned char* reply, uint32_t seqnum, bool press)
{
    std::memset(reply, 0, kReplySize);
    putBe32(reply, 3);
    putBe32(reply + 4, seqnum);
    putBe32(reply + 24, 8);
    reply[50] = press ? 0x04 : 0;
}

// A loopback connection whose two ends this thread writes and reads.
std::vector<double> measureBaseline(int samples)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int reader = connectTo(ntohs(address.sin_port));
    int writer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    std::vector<double> result;
    unsigned char message[kReplySize];
    unsigned char reply[kReplySize];
    for (int i = 0; i < samples; i++) {
        // The same pause as the server paths take before their calls.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        fillReply(message, uint32_t(i + 2), i % 2 == 0);
        const Clock::time_point start = Clock::now();
        writeAll(writer, message, sizeof(message));
        readAll(reader, reply, sizeof(reply));
        result.push_back(micros(Clock::now() - start));
        if (std::memcmp(reply, message, sizeof(reply)) != 0) {
            std::fprintf(stderr, "the baseline read other bytes than it wrote\n");
            std::abort();
        }
    }
    close(reader);
    close(writer);
    close(listener);
    return result;
}

// The server on this thread's event loop; the client in its own thread
// imports the keyboard and keeps one interrupt submit parked. `fromServerThread`
// chooses who makes the report call.
std::vector<double> measureServer(int samples, bool fromServerThread)
{
    VirtualUsbIpServer server;
    if (!server.start(0)) {
        throw std::runtime_error("the server did not start");
    }
    server.addKeyboardDevice();
    server.addMouseDevice();
    const uint16_t port = server.serverPort();

    std::vector<double> result;
    std::atomic<int64_t> startedAt {0};
    std::thread client([&] {
        int fd = connectTo(port);
        unsigned char import[40] = {0x01, 0x11, 0x80, 0x03};
        std::memcpy(import + 8, "1-1", 3);
        writeAll(fd, import, sizeof(import));
        unsigned char importReply[320];
        readAll(fd, importReply, sizeof(importReply));
        unsigned char reply[kReplySize];
        sendInterruptSubmit(fd, 1); // takes the report queued by the import
        readAll(fd, reply, sizeof(reply));

        for (int i = 0; i < samples; i++) {
            sendInterruptSubmit(fd, uint32_t(i + 2));
            // Let the server park it before the call.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const bool press = i % 2 == 0;
            if (fromServerThread) {
                QMetaObject::invokeMethod(
                    &server,
                    [&server, &startedAt, press] {
                        startedAt.store(Clock::now().time_since_epoch().count());
                        press ? server.setKeyPressed(0x04) : server.setKeyReleased(0x04);
                    },
                    Qt::QueuedConnection);
            } else {
                startedAt.store(Clock::now().time_since_epoch().count());
                press ? server.setKeyPressed(0x04) : server.setKeyReleased(0x04);
            }
            readAll(fd, reply, sizeof(reply));
            result.push_back(micros(Clock::now().time_since_epoch() - Clock::duration(startedAt.load())));
            if (reply[3] != 3 || (reply[50] == 0x04) != press) {
                std::fprintf(stderr, "unexpected reply\n");
                std::abort();
            }
        }
        close(fd);
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    client.join();
    return result;
}

void print(const char* name, const Percentiles& p, const Percentiles& base)
{
    std::printf("%-12s p50 %8.1f us  p90 %8.1f us  p99 %8.1f us  max %8.1f us   p50 x%.2f  p99 x%.2f\n", name, p.p50,
                p.p90, p.p99, p.max, p.p50 / base.p50, p.p99 / base.p99);
}

void append(std::vector<double>& all, const std::vector<double>& more)
{
    all.insert(all.end(), more.begin(), more.end());
}

}

int main(int argc, char** argv)
{
    qputenv("QT_LOGGING_RULES", "*.info=false;*.debug=false");
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const int samples = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int perRound = std::max(20, samples / rounds);

    std::vector<double> baseline, sameThread, anyThread;
    for (int round = 0; round < rounds; round++) {
        append(baseline, measureBaseline(perRound));
        append(sameThread, measureServer(perRound, true));
        append(anyThread, measureServer(perRound, false));
    }
    double load[1] = {-1};
    getloadavg(load, 1);
    std::printf("HID report call to interrupt reply on the wire, loopback, %d samples each in %d rounds, load average "
                "%.2f\n",
                perRound * rounds, rounds, load[0]);
    const Percentiles base = percentiles(baseline);
    print("baseline", base, base);
    print("same thread", percentiles(sameThread), base);
    print("any thread", percentiles(anyThread), base);
    return 0;
}
