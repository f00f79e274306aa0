#pragma once

// Test peers of the connectivity tests: Debian's coturn started as a real
// STUN server on a loopback address, and a small UDP responder whose answers
// the test writes itself (crafted STUN replies, echoes).

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Datagram = std::vector<uint8_t>;

class CoturnServer {
public:
    CoturnServer() = default;
    ~CoturnServer();
    CoturnServer(const CoturnServer&) = delete;
    CoturnServer& operator=(const CoturnServer&) = delete;

    // Starts turnserver (STUN only, no TLS) on ip and a free port and waits
    // until it answers a binding request, at most 10 seconds. On failure
    // returns false and error() tells why.
    bool start(const std::string& ip);
    void stop();
    uint16_t port() const { return serverPort; }
    const std::string& error() const { return lastError; }

private:
    pid_t child = -1;
    uint16_t serverPort = 0;
    std::string folder;
    std::string lastError;
};

class UdpResponder {
public:
    // Called with every datagram received; a non-empty result is sent back
    // to its sender.
    using Responder = std::function<Datagram(const Datagram& request)>;

    UdpResponder() = default;
    ~UdpResponder();
    UdpResponder(const UdpResponder&) = delete;
    UdpResponder& operator=(const UdpResponder&) = delete;

    // Binds ip:port (0 for an ephemeral port) and starts answering.
    bool start(const std::string& ip, uint16_t port, Responder responder);
    void stop();
    uint16_t port() const { return boundPort; }
    int requestsSeen() const { return requests; }

private:
    void run();

    int socketFd = -1;
    int stopFd = -1;
    uint16_t boundPort = 0;
    Responder respond;
    std::thread worker;
    std::atomic<int> requests{0};
};

// A STUN binding request (20 bytes) with the given transaction id, and the
// transaction id of a request.
Datagram stunBindingRequest(const uint8_t transactionId[12]);
