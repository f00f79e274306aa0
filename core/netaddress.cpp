/*
 * Resolves host names to one usable socket address and classifies addresses.
 * resolveReachableAddress asks getaddrinfo for stream addresses and can prove each candidate with
 * a short TCP connect. When a local IPv4 literal comes back as a lone IPv6 answer that fails its
 * test, it looks the name up again for IPv4 only. detectNat64 resolves the discovery name and
 * hands its IPv6 answers to nat64PrefixMatches. That function finds where a well-known address
 * sits in each answer through the layout table, then compares the bytes around it with the tested
 * address. The IPv4 range helpers take host-order values and are shared by the private-range
 * tests.
 */
#include "core/netaddress.h"

#include "core/connection.h"
#include "core/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

void addrToUrlSafeString(const struct sockaddr_storage* address, char* buffer, size_t size)
{
    char text[INET6_ADDRSTRLEN] = "";
    // With size 0 there is no room even for the terminator, so nothing is written. Every other
    // path leaves a terminated string, cut by snprintf when too long, and an unknown family gives
    // the empty string.
    if (size == 0) {
        return;
    }
    // IPv6 text is wrapped in brackets so that a following ":port" cannot be read as part of the
    // address.
    if (address->ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &((const struct sockaddr_in6*)address)->sin6_addr, text, sizeof(text));
        snprintf(buffer, size, "[%s]", text);
    } else if (address->ss_family == AF_INET) {
        inet_ntop(AF_INET, &((const struct sockaddr_in*)address)->sin_addr, text, sizeof(text));
        snprintf(buffer, size, "%s", text);
    } else {
        buffer[0] = '\0';
    }
}

static bool ipv4InRange(uint32_t address, uint32_t network, int prefixLength)
{
    // A prefix of 0 matches everything and is handled apart, because shifting a 32-bit value by 32
    // is undefined. For prefix 12 the mask is 0xFFFFFFFF << 20 = 0xFFF00000. The network value
    // must have no bits outside the mask, or nothing matches.
    uint32_t mask = prefixLength == 0 ? 0 : 0xFFFFFFFFu << (32 - prefixLength);
    return (address & mask) == network;
}

static bool ipv4IsPrivate(uint32_t address)
{
    return ipv4InRange(address, 0x0A000000, 8) || ipv4InRange(address, 0xAC100000, 12) ||
           ipv4InRange(address, 0xC0A80000, 16) || ipv4InRange(address, 0xA9FE0000, 16);
}

// A literal IPv4 host text in a private, link-local or carrier-grade NAT
// range: a single IPv6 answer for it can only be a NAT64 synthesis.
static bool isLocalIpv4Literal(const char* host)
{
    struct in_addr literal;
    // Host names and IPv6 text fail to parse here, so only dotted IPv4 literals can lead to the
    // IPv4 retry.
    if (inet_pton(AF_INET, host, &literal) != 1) {
        return false;
    }
    // inet_pton gives network order, while the range tests expect host order.
    uint32_t address = ntohl(literal.s_addr);
    return ipv4IsPrivate(address) || ipv4InRange(address, 0x64400000, 10);
}

// Stream-socket lookups of the address families configured on this machine.
static struct addrinfo tcpHints(int family)
{
    struct addrinfo hints;
    // Zeroing first leaves the pointer fields null, as getaddrinfo requires of hints.
    // AI_ADDRCONFIG drops answers of a family the machine has no address configured for.
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    return hints;
}

int resolveReachableAddress(const char* host, int family, int testPort, struct sockaddr_storage* address,
                            socklen_t* addressLength)
{
    // The low 16 bits are the port and bit 16 is the force flag. 0x10000 | 80 gives port 80 with
    // testing forced, while plain 80 tests only when there are several answers.
    unsigned short port = (unsigned short)(testPort & 0xFFFF);
    bool forceTest = (testPort & RESOLVE_FORCE_TEST) != 0;

    // At most two passes run: the second only follows a failed retryIpv4 pass, and it runs with
    // AF_INET, which makes retryIpv4 false.
    for (;;) {
        struct addrinfo hints = tcpHints(family);
        struct addrinfo* answers = nullptr;
        int gai = getaddrinfo(host, nullptr, &hints, &answers);
        if (gai != 0) {
            int err = resolverErrorCode(gai);
            coreLog("getaddrinfo(%s) failed: %d\n", host, err);
            return err;
        }
        if (answers == nullptr) {
            coreLog("getaddrinfo(%s) returned success without addresses\n", host);
            return -1;
        }

        // An any-family lookup of a local IPv4 literal that yields one IPv6 answer is treated as
        // suspect. It is tested, and if it is unreachable the loop asks again for IPv4 only.
        bool retryIpv4 = family == AF_UNSPEC && answers->ai_next == nullptr &&
                         answers->ai_family == AF_INET6 && isLocalIpv4Literal(host);
        // Without a port nothing can be tested, so the first fitting answer wins. A single answer
        // is also taken untested unless it is forced or suspect.
        bool test = port != 0 && (answers->ai_next != nullptr || forceTest || retryIpv4);

        for (struct addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
            // An address too long for the caller's storage is skipped rather than cut.
            if (answer->ai_addrlen > sizeof(*address)) {
                continue;
            }
            struct sockaddr_storage candidate;
            // Zeroing first leaves the bytes after ai_addrlen cleared in what the caller receives.
            memset(&candidate, 0, sizeof(candidate));
            memcpy(&candidate, answer->ai_addr, answer->ai_addrlen);
            if (test) {
                // The connection only proves reachability and is closed at once. 3 is the timeout,
                // in seconds per the header.
                SOCKET s = tcpConnectWithTimeout(&candidate, answer->ai_addrlen, port, 3);
                if (s == INVALID_SOCKET) {
                    continue;
                }
                closeSocket(s);
            }
            memcpy(address, &candidate, sizeof(candidate));
            *addressLength = answer->ai_addrlen;
            // The chosen address is copied out before the list is freed, and the list is freed on
            // both exits.
            freeaddrinfo(answers);
            return 0;
        }
        freeaddrinfo(answers);

        // Every answer was skipped or failed its test.
        if (!retryIpv4) {
            coreLog("No working addresses found for host: %s\n", host);
            return -1;
        }
        family = AF_INET;
    }
}

// Where RFC 6052 embeds an IPv4 address in an IPv6 address, per prefix
// length: the four byte positions, how many bytes of prefix come before,
// and where the suffix after the embedded address starts (16: none).
typedef struct NAT64_LAYOUT {
    int positions[4];
    int prefixBytes;
    int suffixStart;
} NAT64_LAYOUT;

static const NAT64_LAYOUT nat64Layouts[] = {
    {{4, 5, 6, 7}, 4, 9},        // /32
    {{5, 6, 7, 9}, 5, 10},       // /40
    {{6, 7, 9, 10}, 6, 11},      // /48
    {{7, 9, 10, 11}, 7, 12},     // /56
    {{9, 10, 11, 12}, 8, 13},    // /64
    {{12, 13, 14, 15}, 12, 16},  // /96
};

static bool embeds(const uint8_t* answer, const NAT64_LAYOUT* layout, const uint8_t* ipv4)
{
    for (int i = 0; i < 4; i++) {
        if (answer[layout->positions[i]] != ipv4[i]) {
            return false;
        }
    }
    return true;
}

bool nat64PrefixMatches(const struct in6_addr* address, const struct in6_addr* answers, int answerCount)
{
    // The well-known addresses the discovery name resolves to (RFC 7050).
    static const uint8_t wellKnown[2][4] = {{192, 0, 0, 170}, {192, 0, 0, 171}};
    const uint8_t* candidate = address->s6_addr;

    // For each discovery answer, the code looks for the layout that embeds a well-known address;
    // only an unambiguous placement reveals the prefix length.
    for (int a = 0; a < answerCount; a++) {
        const uint8_t* answer = answers[a].s6_addr;
        for (const uint8_t* ipv4 : wellKnown) {
            const NAT64_LAYOUT* found = nullptr;
            int matches = 0;
            for (const NAT64_LAYOUT& layout : nat64Layouts) {
                if (embeds(answer, &layout, ipv4)) {
                    found = &layout;
                    matches++;
                }
            }
            // When no layout or more than one fits, the position, and so the prefix, cannot be
            // told, so the other well-known address is tried.
            if (matches != 1) {
                continue;
            }
            // The bytes between prefix and suffix hold the embedded IPv4 address and are not
            // compared, since the candidate embeds a different one. For the /96 row, prefixBytes
            // 12 and suffixStart 16 give suffixLength 0, so only the first 12 bytes must match.
            int suffixLength = 16 - found->suffixStart;
            if (memcmp(candidate, answer, found->prefixBytes) == 0 &&
                memcmp(candidate + found->suffixStart, answer + found->suffixStart, suffixLength) == 0) {
                return true;
            }
            break;   // this answer's prefix does not fit: try the next answer
        }
    }
    return false;
}

bool detectNat64(const struct sockaddr_storage* address)
{
    if (address->ss_family != AF_INET6) {
        return false;
    }

    struct addrinfo hints = tcpHints(AF_INET6);
    struct addrinfo* answers = nullptr;
    // A failed lookup is taken as the absence of NAT64 rather than as an error.
    int gai = getaddrinfo("ipv4only.arpa", nullptr, &hints, &answers);
    if (gai != 0) {
        coreLog("Client is not running in NAT64 environment (%d)\n", resolverErrorCode(gai));
        return false;
    }
    if (answers == nullptr) {
        coreLog("getaddrinfo(%s) returned success without addresses\n", "ipv4only.arpa");
        return false;
    }

    struct in6_addr found[32];
    int count = 0;
    // At most 32 answers are kept, and only IPv6 ones long enough to read as sockaddr_in6. They
    // are copied out so the list can be freed before matching.
    for (struct addrinfo* answer = answers; answer != nullptr && count < 32; answer = answer->ai_next) {
        if (answer->ai_family == AF_INET6 && answer->ai_addrlen >= sizeof(struct sockaddr_in6)) {
            found[count++] = ((const struct sockaddr_in6*)answer->ai_addr)->sin6_addr;
        }
    }
    freeaddrinfo(answers);

    return nat64PrefixMatches(&((const struct sockaddr_in6*)address)->sin6_addr, found, count);
}

static bool ipv6HasPrefix(const uint8_t* address, uint8_t first, uint8_t second, uint8_t secondMask)
{
    // The first byte must match exactly, and the second only in the bits of secondMask.
    return address[0] == first && (address[1] & secondMask) == second;
}

bool addressIsPrivateRange(const struct sockaddr_storage* address)
{
    if (address->ss_family == AF_INET) {
        return ipv4IsPrivate(ntohl(((const struct sockaddr_in*)address)->sin_addr.s_addr));
    }
    if (address->ss_family == AF_INET6) {
        const uint8_t* bytes = ((const struct sockaddr_in6*)address)->sin6_addr.s6_addr;
        // For fe80::/10 the second byte's top two bits must be 10, so fe81 matches and fec1 falls
        // in fec0::/10 instead. The last test accepts first bytes 0xFC and 0xFD.
        return ipv6HasPrefix(bytes, 0xFE, 0x80, 0xC0) ||   // fe80::/10 link-local
               ipv6HasPrefix(bytes, 0xFE, 0xC0, 0xC0) ||   // fec0::/10 site-local
               (bytes[0] & 0xFE) == 0xFC;                  // fc00::/7 unique local
    }
    return false;
}
