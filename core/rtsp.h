#pragma once

// The RTSP handshake with the host (connection stage 4): OPTIONS, DESCRIBE,
// SETUP of the streams, ANNOUNCE with the SDP offer and PLAY, over TCP (one
// connection per request, plain or in the encrypted framing) or over the
// reliable-UDP transport for the hosts that need it.

#include "core/corerecords.h"
#include "core/rtspmessage.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// The longest reply the client reads; a host that sends more fails the
// exchange.
#define RTSP_MAX_REPLY_BYTES (1024 * 1024)

// RTSP state of the running handshake.
extern bool rtspOverReliableUdp;
extern bool rtspEncrypted;
extern int rtspClientVersion;

// Runs the whole handshake: 0, an RTSP status other than 200, a socket
// error, -1, or an error of the Opus parameter parser (-1 to -4).
int negotiateRtspSession(const SERVER_INFORMATION* serverInfo);

// The RTSP port a session URL names: the number after its last ':' when that
// is a port number, else 0.
uint16_t rtspSessionUrlPort(const char* url);
// Copies the host part of a session URL (after "//", up to and including a
// closing ']', else up to the last ':' after it, else up to the first '/')
// into `host` with its terminating zero. False, leaving `host` empty, when
// the URL has no "//" or the host or the URL itself does not fit.
bool rtspSessionUrlHost(const char* url, char* host, size_t hostSize, size_t maxUrlLength);

// Starts a request with the protocol and the common headers (CSeq, client
// version and, over TCP, Host). On failure the message is freed.
bool prepareRtspRequest(RTSP_MESSAGE* message, const char* command, const char* target);

// The cipher contexts of the encrypted framing, made at the start of every
// handshake (false when one cannot be made) and destroyed at its end; close
// after a failed open too.
bool openRtspCiphers(void);
void closeRtspCiphers(void);

// One request/reply exchange over TCP; the error out-value starts at -1.
bool transactRtspTcp(RTSP_MESSAGE* request, RTSP_MESSAGE* reply, int* error);

// Checks and decrypts a reply read in the encrypted framing (when the
// session URL asked for it), then parses it.
bool openRtspReply(const char* data, int length, RTSP_MESSAGE* reply);

// Reads the stream count, coupled stream count and one mapping digit per
// channel: 0, or -1 (channel or stream count), -2 (coupled count), -3
// (mapping).
int parseOpusSurroundParams(const char* text, int channelCount, OPUS_STREAM_LAYOUT* layout);

// Takes what the client needs from the DESCRIBE reply's SDP text (zero
// terminated): video format, host feature, encryption and product-feature
// bits, and the Opus layouts. 0, or an error of the Opus parameters (-4
// when a surround layout has none).
int parseDescribePayload(const char* payload, int serverCodecModeSupport);

// RTSP over the reliable-UDP transport. Connect before the first request: 0,
// or -1 when the host does not answer within 10 s (or the attempt is
// aborted). One exchange per request (expectPayload: the reply's payload
// follows in a second packet); each reply wait lasts up to 15 s and the
// reply is capped like over TCP; the error out-value stays -1. Disconnect at
// the end of the handshake, whatever happened.
int connectRtspReliableUdp(void);
bool transactRtspReliableUdp(RTSP_MESSAGE* request, RTSP_MESSAGE* reply, bool expectPayload, int* error);
void disconnectRtspReliableUdp(void);

struct RudpPacket;
// Adds a packet's data to the reply read so far over reliable UDP (null and
// 0 before the first) and destroys the packet. False after logging when the
// reply would grow past RTSP_MAX_REPLY_BYTES or the buffer cannot grow; the
// reply is then freed and null.
bool appendRtspReplyPacket(char** reply, size_t* length, struct RudpPacket* packet);
