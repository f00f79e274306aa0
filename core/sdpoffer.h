#pragma once

// The client's stream offer, sent as SDP text with the ANNOUNCE request.
// Building it also settles encryptionEnabled, audioEncryptionEnabled,
// highQualitySurroundEnabled, audioPacketDurationMs and the final
// packetSize.

#define SDP_ATTRIBUTE_NAME_MAX 128

// One "a=name:value" line; the value lives in the node's own allocation.
typedef struct SDP_ATTRIBUTE {
    char name[SDP_ATTRIBUTE_NAME_MAX + 1];
    char* value;                 // not terminated
    int valueLength;
    struct SDP_ATTRIBUTE* next;
} SDP_ATTRIBUTE;

// The offer text (allocated, zero-terminated; the caller frees it) and its
// length, or null.
char* buildSdpPayload(int sessionVersion, int* length);

// Every attribute of the offer in order, or null when any could not be made.
SDP_ATTRIBUTE* buildSdpAttributes(const char* addressText);

// Appends one attribute: 0, or -1 when the node cannot be made or the name
// is longer than SDP_ATTRIBUTE_NAME_MAX.
int appendSdpAttribute(SDP_ATTRIBUTE** list, const char* name, const char* value, int valueLength);

// The attributes of generation 3 hosts, and those of hosts from generation 5.
int addGen3SdpAttributes(SDP_ATTRIBUTE** list, const char* addressText);
int addGen5SdpAttributes(SDP_ATTRIBUTE** list);

void freeSdpAttributes(SDP_ATTRIBUTE* list);
