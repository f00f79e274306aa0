#pragma once

// Name resolution with a reachability test, and address classification.

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/socket.h>

// Bit 16 of resolveReachableAddress's test port: test even a single address.
#define RESOLVE_FORCE_TEST 0x10000

// The numeric text of the address (IPv6 in square brackets), cut to `size`.
void addrToUrlSafeString(const struct sockaddr_storage* address, char* buffer, size_t size);

// Resolves `host` (family 0 for any) and takes the first address that
// answers a TCP connection on the test port within 3 seconds; without a test
// port, or for a single answer without RESOLVE_FORCE_TEST, the first address
// is taken untested. 0, the resolver's error code, or -1 when no address
// works.
int resolveReachableAddress(const char* host, int family, int testPort, struct sockaddr_storage* address,
                            socklen_t* addressLength);

// Whether `address` is an IPv6 address synthesized by this network's NAT64
// gateway (found through the ipv4only.arpa discovery name).
bool detectNat64(const struct sockaddr_storage* address);

// The matching step of detectNat64: whether `address` carries the NAT64
// prefix that one of the discovery answers reveals.
bool nat64PrefixMatches(const struct in6_addr* address, const struct in6_addr* answers, int answerCount);

// IPv4 10/8, 172.16/12, 192.168/16, 169.254/16; IPv6 fe80::/10, fec0::/10,
// fc00::/7.
bool addressIsPrivateRange(const struct sockaddr_storage* address);
