/*
 * Finds the IPv4 address a STUN server sees this machine's UDP traffic come from.
 * stunQueryWanAddress initializes sockets, resolves the server name to IPv4 UDP addresses, opens a
 * UDP socket and builds a 20-byte binding request with a random 12-byte transaction ID.
 * exchangeBinding sends that request to each resolved address and waits for a datagram.
 * parseStunBindingReply then checks the reply against the same transaction ID and extracts the
 * XOR-MAPPED-ADDRESS. Every exit path after initializeSockets succeeds calls cleanupSockets, and
 * the resolver list and socket are released once they exist.
 */
#include "core/cipher.h"
#include "core/connection.h"
#include "core/connectivity.h"
#include "core/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#define STUN_MAGIC_COOKIE 0x2112A442u
#define STUN_BINDING_REQUEST 0x0001
#define STUN_BINDING_SUCCESS 0x0101
#define STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS 0x0020
#define STUN_HEADER_SIZE 20

static uint16_t readBe16(const uint8_t* p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static uint32_t readBe32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Returns -3 for a bad header (shorter than 20 bytes, wrong cookie or another transaction ID), -4
// for a message type other than binding success, -5 for an attribute that overruns the reply or
// has the wrong size or family, and -6 when no address attribute is found. On 0, *wanAddress holds
// the address in network order.
int parseStunBindingReply(const uint8_t* reply, int length, const uint8_t* transactionId, in_addr_t* wanAddress)
{
    if (length < STUN_HEADER_SIZE) {
        coreLog("STUN message truncated: %d\n", length);
        return -3;
    }
    if (readBe32(reply + 4) != STUN_MAGIC_COOKIE) {
        coreLog("Bad STUN cookie value: %x\n", readBe32(reply + 4));
        return -3;
    }
    if (memcmp(reply + 8, transactionId, 12) != 0) {
        coreLog("STUN transaction ID mismatch\n");
        return -3;
    }
    if (readBe16(reply) != STUN_BINDING_SUCCESS) {
        coreLog("STUN message type mismatch: %x\n", readBe16(reply));
        return -4;
    }

    const uint8_t* attribute = reply + STUN_HEADER_SIZE;
    int remaining = length - STUN_HEADER_SIZE;
    // Each attribute is a 4-byte type and length header followed by a value padded to a multiple
    // of 4. The walk stops once 4 bytes or fewer remain.
    while (remaining > 4) {
        int type = readBe16(attribute) & 0x7FFF;
        int attributeLength = readBe16(attribute + 2);
        if (attributeLength + 4 > remaining) {
            coreLog("STUN attribute out of bounds: %d\n", attributeLength);
            return -5;
        }
        if (type == STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS) {
            if (attributeLength != 8) {
                coreLog("STUN address length mismatch: %d\n", attributeLength);
                return -5;
            }
            // The value holds a reserved byte, the family byte (1 is IPv4), a 2-byte port and then
            // the 4-byte address, XORed with the magic cookie.
            if (attribute[5] != 1) {
                coreLog("STUN address family mismatch: %x\n", attribute[5]);
                return -5;
            }
            *wanAddress = htonl(readBe32(attribute + 8) ^ STUN_MAGIC_COOKIE);
            return 0;
        }
        // The header and padding are skipped: for example, a value of length 5 advances by 4 + 8 =
        // 12 bytes.
        int skip = 4 + ((attributeLength + 3) & ~3);
        attribute += skip;
        remaining -= skip;
    }
    coreLog("No XOR mapped address found in STUN response!\n");
    return -6;
}

// Sends the request in rounds 0, 10 and 20 and waits 100 ms per round; the
// first datagram ends the rounds. Returns what the last receive returned.
static int exchangeBinding(SOCKET s, const struct addrinfo* servers, const uint8_t* request,
                           uint8_t* reply, int replySize)
{
    int received = 0;
    // A receive follows each send, so an answer from the first server can end the exchange before
    // the others are asked. If no datagram arrives, the result is whatever the last receive
    // returned: the caller treats 0 as no response and a negative value as a socket failure.
    for (int round = 0; round < 30; round++) {
        if (round % 10 == 0) {
            for (const struct addrinfo* server = servers; server != nullptr; server = server->ai_next) {
                if (sendto(s, request, STUN_HEADER_SIZE, MSG_NOSIGNAL, server->ai_addr,
                           server->ai_addrlen) < 0) {
                    coreLog("Failed to send STUN binding request: %d\n", lastSocketError());
                    continue;
                }
                received = recvUdpSocket(s, (char*)reply, replySize, true);
                if (received > 0) {
                    return received;
                }
            }
        } else {
            received = recvUdpSocket(s, (char*)reply, replySize, true);
            if (received > 0) {
                return received;
            }
        }
    }
    return received;
}

int stunQueryWanAddress(const char* host, unsigned short port, in_addr_t* wanAddress)
{
    int err = initializeSockets();
    if (err != 0) {
        coreLog("Failed to initialize sockets: %d\n", err);
        return err;
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    char service[8];
    // The decimal port number has at most 5 digits and fits the 8-byte buffer.
    snprintf(service, sizeof(service), "%u", port);

    struct addrinfo* servers = nullptr;
    int gai = getaddrinfo(host, service, &hints, &servers);
    if (gai != 0) {
        err = resolverErrorCode(gai);
        coreLog("Failed to resolve STUN server: %d\n", err);
        cleanupSockets();
        return err;
    }

    SOCKET s = openBoundUdpSocket(AF_INET, nullptr, 0, 0);
    if (s == INVALID_SOCKET) {
        err = lastSocketError();
        // A failure whose socket error reads 0 is still reported as -1, never as success.
        if (err == 0) {
            err = -1;
        }
        coreLog("Failed to connect to STUN server: %d\n", err);
        freeaddrinfo(servers);
        cleanupSockets();
        return err;
    }

    // The request is a binding-request type, a message length of 0 (no attributes) and the cookie
    // in big-endian order. The last 12 bytes are the random transaction ID.
    uint8_t request[STUN_HEADER_SIZE] = {
        STUN_BINDING_REQUEST >> 8, STUN_BINDING_REQUEST & 0xFF, 0, 0, 0x21, 0x12, 0xA4, 0x42,
    };
    randomBytes(request + 8, 12);

    uint8_t reply[1024];
    int received = exchangeBinding(s, servers, request, reply, sizeof(reply));
    if (received == 0) {
        coreLog("No response from STUN server\n");
        err = -2;
    } else if (received < 0) {
        err = lastSocketError();
        coreLog("Failed to read STUN binding response: %d\n", err);
    } else {
        // request + 8 is the transaction ID that the reply has to repeat.
        err = parseStunBindingReply(reply, received, request + 8, wanAddress);
    }

    closeSocket(s);
    freeaddrinfo(servers);
    cleanupSockets();
    return err;
}
