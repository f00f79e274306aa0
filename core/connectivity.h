#pragma once

// Two network diagnostics that need no connection: a STUN binding query for
// the client's public IPv4 address, and a test of which GameStream ports the
// client's network lets through to a test server. Both start and clean up
// the socket library themselves.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#define PORT_FLAG_TCP_47984 0x1
#define PORT_FLAG_TCP_47989 0x2
#define PORT_FLAG_TCP_48010 0x4
#define PORT_FLAG_UDP_47998 0x100
#define PORT_FLAG_UDP_47999 0x200
#define PORT_FLAG_UDP_48000 0x400
#define PORT_FLAG_UDP_48010 0x800
#define PORT_FLAGS_ALL 0xF07

// Flags 0-7 are TCP ports, higher flags UDP ports.
#define PORT_FLAG_IS_TCP(flag) (((flag) & 0xFF) != 0)

// The port of one flag of the table; 0 for any other bit.
unsigned short portNumberForFlag(unsigned int flag);

// 0 with the public IPv4 address (network byte order) in *wanAddress, or an
// error: the resolver's or a socket error, -2 no response, -3 malformed
// reply, -4 wrong message type, -5 bad attribute, -6 no mapped address.
int stunQueryWanAddress(const char* host, unsigned short port, in_addr_t* wanAddress);

// Checks a binding reply of `length` bytes against the request's 12-byte
// transaction id and takes the mapped address out of it: 0, or -3 to -6 as
// above.
int parseStunBindingReply(const uint8_t* reply, int length, const uint8_t* transactionId, in_addr_t* wanAddress);

// The ports a failed connection stage depends on.
unsigned int portsToTestForStage(int stage);

// Writes every set flag, lowest first, as "TCP 48010" or "UDP 47998",
// separated by `separator` (none when null). The buffer always holds a
// terminated text; an entry that does not fit ends the list, cut short.
void formatPortList(unsigned int portFlags, const char* separator, char* buffer, size_t size);

// The flags of the ports that failed (0 when all passed or none was asked
// for), or -1 when the test could not run. The test server is first reached
// on `referencePort`.
int probeBlockedPorts(const char* testServer, unsigned short referencePort, unsigned int portFlags);
