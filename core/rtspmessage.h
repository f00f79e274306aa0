#pragma once

// One RTSP request or response: the first line, a linked list of header
// lines in header order, and an optional payload; with a parser for the
// host's replies and a writer for the client's requests.

#include <stdbool.h>
#include <stdint.h>

#define RTSP_TYPE_REQUEST 0
#define RTSP_TYPE_RESPONSE 1

// Message flags: what the message frees in freeRtspMessage.
#define RTSP_FLAG_OWN_BUFFER 0x2
#define RTSP_FLAG_OWN_OPTIONS 0x4
#define RTSP_FLAG_OWN_PAYLOAD 0x8

// Option flag: the option owns its name and value texts.
#define RTSP_OPTION_OWN_TEXT 0x1

typedef struct RTSP_OPTION {
    uint8_t flags;
    char* name;
    char* value;
    struct RTSP_OPTION* next;
} RTSP_OPTION;

typedef struct RTSP_MESSAGE {
    uint8_t type;
    uint8_t flags;
    int sequenceNumber;         // CSeq read by the parser, -1 without one
    char* protocol;             // "RTSP/1.0"
    RTSP_OPTION* options;
    char* payload;
    int payloadLength;
    char* messageBuffer;        // the parser's copy; the texts above point into it
    // Request.
    char* command;
    char* target;
    // Response.
    char* statusText;
    int statusCode;
} RTSP_MESSAGE;

// Fills every field of a request.
void initRtspMessage(RTSP_MESSAGE* message, char* messageBuffer, uint8_t flags, char* command, char* target,
                     char* protocol, int sequenceNumber, RTSP_OPTION* options, char* payload, int payloadLength);

// Frees what the flags say the message owns; the record is the caller's.
void freeRtspMessage(RTSP_MESSAGE* message);

// Appends the option and returns true. When an option of the same name is
// already in the list, that option takes the new value and keeps its place;
// the new node is not linked, holds the replaced value instead and stays the
// caller's to free (the result is false). Both nodes must own their texts
// alike.
bool insertRtspOption(RTSP_OPTION** head, RTSP_OPTION* option);

// Frees an option that is not linked into a message: its texts when it owns
// them, then the node.
void freeRtspOption(RTSP_OPTION* option);

// The value of the first option with exactly this name, or null.
char* getRtspOption(RTSP_OPTION* options, const char* name);

// Parses `length` bytes of RTSP text: 0, -1 when memory runs out, -2 for
// text that is not a complete message. On success the message owns a copy
// of the text and its option list; the payload points into the copy. On
// failure nothing is left allocated and the message is not filled.
int readRtspText(RTSP_MESSAGE* message, const char* text, int length);

// The message as wire text (allocated, the caller frees it), or null. The
// out length counts the bytes; after a payload the text is not terminated.
char* writeRtspText(const RTSP_MESSAGE* message, int* length);
