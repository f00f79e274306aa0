/*
 * Checks which of the streaming ports a test server can reach. It opens one socket per requested
 * port flag: TCP ports get a connect, and UDP ports get a connect plus three test datagrams. All
 * sockets still undecided are then polled together, in rounds of up to 3 seconds.
 * probeBlockedPorts drives startProbe for each flag, then awaitProbes, which calls finishProbe for
 * each socket that reports an event. The caller gets a mask of the ports that did not pass, and
 * every socket is closed before it returns.
 */
#include "core/connection.h"
#include "core/connectivity.h"
#include "core/netaddress.h"
#include "core/platformthreads.h"
#include "core/sockets.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Unknown or combined flags give 0.
unsigned short portNumberForFlag(unsigned int flag)
{
    switch (flag) {
    case PORT_FLAG_TCP_47984:
        return 47984;
    case PORT_FLAG_TCP_47989:
        return 47989;
    case PORT_FLAG_TCP_48010:
        return 48010;
    case PORT_FLAG_UDP_47998:
        return 47998;
    case PORT_FLAG_UDP_47999:
        return 47999;
    case PORT_FLAG_UDP_48000:
        return 48000;
    case PORT_FLAG_UDP_48010:
        return 48010;
    default:
        return 0;
    }
}

// Only the RTSP and control-open stages have ports to test; every other stage gives an empty mask.
unsigned int portsToTestForStage(int stage)
{
    switch (stage) {
    case CONNECT_STAGE_RTSP:
        return PORT_FLAG_TCP_48010 | PORT_FLAG_UDP_48000 | PORT_FLAG_UDP_48010;
    case CONNECT_STAGE_CONTROL_OPEN:
        return PORT_FLAG_UDP_47999;
    default:
        return 0;
    }
}

// Writes "TCP 48010"-style entries in ascending bit order. The separator goes only before the
// second and later entries, because used is still 0 for the first. An empty mask leaves an empty
// string, and a size of 0 leaves the buffer untouched.
void formatPortList(unsigned int portFlags, const char* separator, char* buffer, size_t size)
{
    if (size == 0) {
        return;
    }
    buffer[0] = '\0';
    size_t used = 0;
    for (int bit = 0; bit < 32; bit++) {
        unsigned int flag = 1u << bit;
        if (!(portFlags & flag)) {
            continue;
        }
        int written = snprintf(buffer + used, size - used, "%s%s %u",
                               (used != 0 && separator != nullptr) ? separator : "",
                               PORT_FLAG_IS_TCP(flag) ? "TCP" : "UDP", portNumberForFlag(flag));
        // snprintf returns the length it wanted, so a result that does not fit the remaining space
        // means the text was cut.
        if (written < 0 || (size_t)written >= size - used) {
            return;   // cut short by snprintf, still terminated
        }
        used += (size_t)written;
    }
}

// The test datagram: "tidewater-ctest", a zero byte, then 1024 zero bytes.
#define TEST_DATAGRAM_SIZE 1040

// pending is true while the socket waits for a poll result. A probe whose start failed keeps
// pending false, so it is never polled and its flag stays in the failed mask.
typedef struct PORT_PROBE {
    unsigned int flag;
    unsigned short port;
    SOCKET socket;
    bool pending;
} PORT_PROBE;

// Starts the test of one port. False only when no socket could be made,
// which ends the whole test; a port whose start fails stays failed.
static bool startProbe(PORT_PROBE* probe, const struct sockaddr_storage* server, socklen_t serverLength)
{
    bool tcp = PORT_FLAG_IS_TCP(probe->flag);
    probe->socket = createSocket(server->ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM,
                                 tcp ? IPPROTO_TCP : IPPROTO_UDP, true);
    if (probe->socket == INVALID_SOCKET) {
        coreLog("Failed to create socket: %d\n", lastSocketError());
        return false;
    }

    // Only the port differs between probes, so each one copies the resolved server address and
    // sets the port in the field that matches its family.
    struct sockaddr_storage target;
    memcpy(&target, server, sizeof(target));
    if (target.ss_family == AF_INET6) {
        ((struct sockaddr_in6*)&target)->sin6_port = htons(probe->port);
    } else {
        ((struct sockaddr_in*)&target)->sin_port = htons(probe->port);
    }

    // The UDP socket is connected too, so that a port-unreachable answer
    // fails its test at once instead of after the time-out.
    if (connect(probe->socket, (struct sockaddr*)&target, serverLength) < 0 && errno != EINPROGRESS) {
        coreLog(tcp ? "Failed to start async connect to TCP %u: %d\n" : "Failed to send test packet to UDP %u: %d\n",
                probe->port, lastSocketError());
        return true;
    }
    if (!tcp) {
        static const char datagram[TEST_DATAGRAM_SIZE] = "tidewater-ctest";
        // Three copies, 50 ms apart, mean that one lost datagram does not by itself leave the port
        // without an answer.
        for (int i = 0; i < 3; i++) {
            if (i != 0) {
                sleepMs(50);
            }
            if (send(probe->socket, datagram, sizeof(datagram), MSG_NOSIGNAL) < 0) {
                coreLog("Failed to send test packet to UDP %u: %d\n", probe->port, lastSocketError());
                return true;
            }
        }
    }
    probe->pending = true;
    return true;
}

// Decides a port whose socket became ready: true when it passed.
static bool finishProbe(const PORT_PROBE* probe, uint16_t revents)
{
    // A TCP probe is polled for writability. SO_ERROR then holds the connect result, and the port
    // passes only when that result is 0 and the poll reported no error.
    if (PORT_FLAG_IS_TCP(probe->flag)) {
        int pending = 0;
        socklen_t length = sizeof(pending);
        int err = getsockopt(probe->socket, SOL_SOCKET, SO_ERROR, &pending, &length) < 0
                      ? lastSocketError()
                      : socketErrorFromErrno(pending);
        if (err == 0 && !(revents & SOCKET_POLL_ERROR)) {
            coreLog("TCP port %u test successful\n", probe->port);
            return true;
        }
        if (err == 0) {
            // If the poll flagged an error but SO_ERROR read 0, this still logs a non-zero code,
            // falling back to -1.
            err = lastSocketError() != 0 ? lastSocketError() : -1;
        }
        coreLog("TCP port %u test failed: %d\n", probe->port, err);
        return false;
    }

    char answer[1500];
    // A UDP probe is polled for readability. Any datagram in answer passes, while a receive error
    // fails the port.
    if (recv(probe->socket, answer, sizeof(answer), 0) >= 0) {
        coreLog("UDP port %u test successful\n", probe->port);
        return true;
    }
    coreLog("UDP port %u test failed: %d\n", probe->port, lastSocketError());
    return false;
}

// Polls the pending probes until all are decided or 3 seconds pass without
// news. False when the poll itself fails.
static bool awaitProbes(PORT_PROBE* probes, int count, unsigned int* failed)
{
    // The poll list is rebuilt each round from the probes still pending; itemProbe maps each poll
    // slot back to its probe. The arrays hold 32 entries, one per bit of the flag mask.
    for (;;) {
        SOCKET_POLL_ITEM items[32];
        int itemProbe[32];
        int pending = 0;
        for (int i = 0; i < count; i++) {
            if (probes[i].pending) {
                items[pending].socket = probes[i].socket;
                items[pending].events = PORT_FLAG_IS_TCP(probes[i].flag) ? SOCKET_POLL_WRITE : SOCKET_POLL_READ;
                items[pending].revents = 0;
                itemProbe[pending++] = i;
            }
        }
        if (pending == 0) {
            return true;
        }

        int ready = pollSockets(items, pending, 3000);
        if (ready < 0) {
            coreLog("pollSockets() failed: %d\n", lastSocketError());
            return false;
        }
        // A quiet round of 3 seconds ends the test; probes still pending keep their bits in
        // *failed.
        if (ready == 0) {
            coreLog("Connection timed out after %d seconds\n", 3);
            return true;
        }
        for (int i = 0; i < pending; i++) {
            if (items[i].revents == 0) {
                continue;
            }
            PORT_PROBE* probe = &probes[itemProbe[i]];
            // Any event decides a probe, whether it passes or fails, so it drops out of later
            // rounds; only a pass clears its bit.
            probe->pending = false;
            if (finishProbe(probe, items[i].revents)) {
                *failed &= ~probe->flag;
            }
        }
    }
}

int probeBlockedPorts(const char* testServer, unsigned short referencePort, unsigned int portFlags)
{
    // Bits outside PORT_FLAGS_ALL are dropped. If nothing is left, the result is 0 and no socket
    // is touched.
    portFlags &= PORT_FLAGS_ALL;
    if (portFlags == 0) {
        return 0;
    }

    int err = initializeSockets();
    if (err != 0) {
        coreLog("Failed to initialize sockets: %d\n", err);
        return -1;
    }

    struct sockaddr_storage server;
    socklen_t serverLength;
    if (resolveReachableAddress(testServer, AF_UNSPEC, referencePort | RESOLVE_FORCE_TEST, &server,
                                &serverLength) != 0) {
        cleanupSockets();
        return -1;
    }

    PORT_PROBE probes[32];
    int count = 0;
    // Every requested port counts as failed until its probe passes.
    unsigned int failed = portFlags;
    bool ran = true;
    // Starting stops at the first probe that cannot create a socket. The probes made before it are
    // still closed below, and the result is -1.
    for (int bit = 0; bit < 32 && ran; bit++) {
        unsigned int flag = 1u << bit;
        if (!(portFlags & flag)) {
            continue;
        }
        PORT_PROBE* probe = &probes[count++];
        probe->flag = flag;
        probe->port = portNumberForFlag(flag);
        // Set before the start so that the cleanup loop closes only sockets that were actually
        // created.
        probe->socket = INVALID_SOCKET;
        probe->pending = false;
        ran = startProbe(probe, &server, serverLength);
    }
    if (ran) {
        ran = awaitProbes(probes, count, &failed);
    }

    for (int i = 0; i < count; i++) {
        if (probes[i].socket != INVALID_SOCKET) {
            closeSocket(probes[i].socket);
        }
    }
    cleanupSockets();
    // The result is the mask of requested ports that did not pass, or -1 when a socket could not
    // be made or the poll failed.
    return ran ? (int)failed : -1;
}
