/*
 * Builds the SDP offer text sent to a streaming host. Attribute name and value pairs are collected
 * in a singly linked list, then written between a session header and a media trailer into one
 * malloc'd buffer. buildSdpPayload is the entry point: it forces a 1920x1080 size, then
 * buildSdpAttributes picks attributes by the host's major version (3, 4 or other) and by whether
 * the host speaks the extended protocol. SDP_BUILDER records the first failed append, so a whole
 * list is checked once at the end. Several helpers also write shared stream state
 * (encryptionEnabled, audioEncryptionEnabled, highQualitySurroundEnabled, audioPacketDurationMs
 * and streamSettings.packetSize), so building an offer has side effects beyond its result.
 */
#include "core/sdpoffer.h"

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/netaddress.h"
#include "core/streamstages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SDP_HEADER_MAX 127
#define MAX_OFFER_BITRATE_KBPS 100000

// Puts the value in the same allocation, right after the node, so a single free releases both. The
// value is not NUL-terminated and its length lives in valueLength. With valueLength 0 nothing is
// copied and value still points past the node. The function returns -1 and leaves the list
// untouched when the name exceeds SDP_ATTRIBUTE_NAME_MAX, the length is negative, or malloc fails.
int appendSdpAttribute(SDP_ATTRIBUTE** list, const char* name, const char* value, int valueLength)
{
    size_t nameLength = strlen(name);
    if (nameLength > SDP_ATTRIBUTE_NAME_MAX || valueLength < 0) {
        return -1;
    }
    SDP_ATTRIBUTE* node = (SDP_ATTRIBUTE*)malloc(sizeof(SDP_ATTRIBUTE) + (size_t)valueLength);
    if (node == nullptr) {
        return -1;
    }
    memcpy(node->name, name, nameLength + 1);
    node->value = (char*)(node + 1);
    if (valueLength > 0) {
        memcpy(node->value, value, (size_t)valueLength);
    }
    node->valueLength = valueLength;
    node->next = nullptr;

    // Walks to the null link at the tail, so attributes keep their append order, which is the
    // order buildSdpPayload writes them. Each append costs a walk of the whole list.
    SDP_ATTRIBUTE** link = list;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = node;
    return 0;
}

// One free per node is enough because each value lives inside its node's block.
void freeSdpAttributes(SDP_ATTRIBUTE* list)
{
    while (list != nullptr) {
        SDP_ATTRIBUTE* next = list->next;
        free(list);
        list = next;
    }
}

// Appends that remember the first failure, so a list is built in one run and
// checked once.
typedef struct SDP_BUILDER {
    SDP_ATTRIBUTE** list;
    // Once set, later adds do nothing. The list keeps what was appended before the failure, and
    // buildSdpAttributes frees it.
    bool failed;
} SDP_BUILDER;

static void addText(SDP_BUILDER* builder, const char* name, const char* text)
{
    if (!builder->failed && appendSdpAttribute(builder->list, name, text, (int)strlen(text)) != 0) {
        builder->failed = true;
    }
}

static void addInt(SDP_BUILDER* builder, const char* name, int value)
{
    // Sixteen bytes hold any 32-bit int in decimal: "-2147483648" is 11 characters plus the
    // terminator.
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    addText(builder, name, text);
}

static void addUnsigned(SDP_BUILDER* builder, const char* name, unsigned int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%u", value);
    addText(builder, name, text);
}

// Adds "prefix[i]suffix" = text for i from `first` to 3.
static void addPerStream(SDP_BUILDER* builder, const char* prefix, int first, const char* suffix, const char* text)
{
    for (int i = first; i <= 3; i++) {
        char name[SDP_ATTRIBUTE_NAME_MAX + 1];
        // For prefix "x-nv-video", first 1 and suffix ".rateControlMode", this yields the names
        // x-nv-video[1].rateControlMode through x-nv-video[3].rateControlMode.
        snprintf(name, sizeof(name), "%s[%d]%s", prefix, i, suffix);
        addText(builder, name, text);
    }
}

int addGen3SdpAttributes(SDP_ATTRIBUTE** list, const char* addressText)
{
    SDP_BUILDER builder = {list, false};
    addText(&builder, "x-nv-general.serverAddress", addressText);
    // Four-byte values, as generation 3 hosts read them.
    addText(&builder, "x-nv-general.featureFlags", "BwAA");
    addPerStream(&builder, "x-nv-video", 0, ".transferProtocol", "AQAA");
    addText(&builder, "x-nv-video[0].rateControlMode", "BAAA");
    addPerStream(&builder, "x-nv-video", 1, ".rateControlMode", "BQAA");
    addText(&builder, "x-nv-vqos[0].bw.flags", "14083");
    addPerStream(&builder, "x-nv-vqos", 0, ".videoQosMaxConsecutiveDrops", "0");
    return builder.failed ? -1 : 0;
}

int addGen5SdpAttributes(SDP_ATTRIBUTE** list)
{
    SDP_BUILDER builder = {list, false};
    // Hosts at 7.1.431 or later get feature flags 167 when audio is encrypted and 135 otherwise.
    // Audio counts as encrypted when the client asked for it or when encryptionEnabled already has
    // the audio bit. That bit is set by chooseEncryption, which runs earlier for extended-protocol
    // hosts. audioEncryptionEnabled is only ever set here, never cleared.
    if (hostVersionAtLeast(7, 1, 431)) {
        bool audioEncrypted = (streamSettings.encryptionFlags & ENCRYPT_AUDIO) ||
                              (encryptionEnabled & HOST_ENCRYPTION_AUDIO);
        if (audioEncrypted) {
            audioEncryptionEnabled = true;
        }
        addText(&builder, "x-nv-general.featureFlags", audioEncrypted ? "167" : "135");
        addText(&builder, "x-nv-general.useReliableUdp", "13");
        addText(&builder, "x-nv-vqos[0].fec.minRequiredFecPackets", "2");
        addText(&builder, "x-nv-vqos[0].bllFec.enable", "0");
    } else {
        addText(&builder, "x-nv-general.useReliableUdp", "1");
        addText(&builder, "x-nv-ri.useControlChannel", "1");
        addText(&builder, "x-nv-vqos[0].fec.repairPercent", "20");
    }
    addText(&builder, "x-nv-vqos[0].drc.enable", "0");
    addText(&builder, "x-nv-general.enableRecoveryMode", "0");
    return builder.failed ? -1 : 0;
}

// Video and audio encryption: on when the host supports it and the client
// opted in, or when the host requests it from a client that opted out.
static int chooseEncryption(void)
{
    // Control encryption follows host support alone. Example: the host supports and requests video
    // encryption, but the client's flags lack ENCRYPT_VIDEO; the first branch fails, the second
    // passes, and video is encrypted with a log line. If the host requests video encryption
    // without supporting it and the client opted in, neither branch passes and video stays
    // unencrypted.
    int enabled = 0;
    if (hostEncryptionSupported & HOST_ENCRYPTION_CONTROL) {
        enabled |= HOST_ENCRYPTION_CONTROL;
    }
    if ((hostEncryptionSupported & HOST_ENCRYPTION_VIDEO) && (streamSettings.encryptionFlags & ENCRYPT_VIDEO)) {
        enabled |= HOST_ENCRYPTION_VIDEO;
    } else if ((hostEncryptionRequested & HOST_ENCRYPTION_VIDEO) && !(streamSettings.encryptionFlags & ENCRYPT_VIDEO)) {
        coreLog("Enabling video encryption by host request despite client opt-out. Performance may suffer!\n");
        enabled |= HOST_ENCRYPTION_VIDEO;
    }
    if ((hostEncryptionSupported & HOST_ENCRYPTION_AUDIO) && (streamSettings.encryptionFlags & ENCRYPT_AUDIO)) {
        enabled |= HOST_ENCRYPTION_AUDIO;
    } else if ((hostEncryptionRequested & HOST_ENCRYPTION_AUDIO) && !(streamSettings.encryptionFlags & ENCRYPT_AUDIO)) {
        coreLog("Enabling audio encryption by host request despite client opt-out. Audio quality may suffer!\n");
        enabled |= HOST_ENCRYPTION_AUDIO;
    }
    return enabled;
}

static void addExtendedProtocolAttributes(SDP_BUILDER* builder)
{
    addText(builder, "x-tw-general.featureFlags", "3");
    // Stores the choice in shared encryptionEnabled. buildSdpAttributes later reads it to shrink
    // the packet size, and addGen5SdpAttributes reads it for the feature flags.
    encryptionEnabled = chooseEncryption();
    addUnsigned(builder, "x-ss-general.encryptionEnabled", (unsigned int)encryptionEnabled);
    addText(builder, "x-ss-video[0].chromaSamplingType", (negotiatedVideoFormat & VFMT_MASK_YUV444) ? "1" : "0");
    addText(builder, "x-ss-general.kivoVersion", "1");
    unsigned int features = streamSettings.clientFeatureFlags;
    // Bit 0x80 of the client's feature flags is kept only when negotiatedFeatures also has it and
    // the negotiated video is HEVC.
    if (!((negotiatedFeatures & 0x80) && (negotiatedVideoFormat & VFMT_MASK_HEVC))) {
        features &= ~0x80u;
    }
    addUnsigned(builder, "x-ss-general.kivoFeatures", features);
}

// 80 % of the bitrate, less 500 Kbps of headroom for remote streams, at most
// 100000 Kbps.
static int offerBitrate(void)
{
    // The product is computed in 64 bits so that bitrate times 8 cannot overflow an int. Example:
    // 20000 for a remote stream gives 16000, minus 500, so 15500. Example: 200000 for a local
    // stream gives 160000, capped to 100000. Remote offers of 500 or less are left unreduced.
    int64_t offer = (int64_t)streamSettings.bitrate * 8 / 10;
    if (streamSettings.remoteMode == REMOTE_MODE_REMOTE && offer > 500) {
        offer -= 500;
    }
    return offer > MAX_OFFER_BITRATE_KBPS ? MAX_OFFER_BITRATE_KBPS : (int)offer;
}

static void addBitrateAttributes(SDP_BUILDER* builder)
{
    int bitrate = offerBitrate();
    // Hosts of major version 5 or later get Kbps-named fields, with the minimum and maximum both
    // set to the one offer. Extended-protocol hosts also receive the unscaled configured bitrate.
    if (hostVersionQuad[0] >= 5) {
        addInt(builder, "x-nv-video[0].initialBitrateKbps", bitrate);
        addInt(builder, "x-nv-video[0].initialPeakBitrateKbps", bitrate);
        addInt(builder, "x-nv-vqos[0].bw.minimumBitrateKbps", bitrate);
        addInt(builder, "x-nv-vqos[0].bw.maximumBitrateKbps", bitrate);
        if (hostIsSunshineProtocol()) {
            addUnsigned(builder, "x-tw-video.configuredBitrateKbps", (unsigned int)streamSettings.bitrate);
        }
    } else {
        if (streamSettings.remoteMode == REMOTE_MODE_REMOTE) {
            addText(builder, "x-nv-video[0].averageBitrate", "4");
            addText(builder, "x-nv-video[0].peakBitrate", "4");
        }
        addInt(builder, "x-nv-vqos[0].bw.minimumBitrate", bitrate);
        addInt(builder, "x-nv-vqos[0].bw.maximumBitrate", bitrate);
    }
}

static void addCodecAttributes(SDP_BUILDER* builder)
{
    // A slice count of 0 in the decoder capabilities is sent as 1.
    int slices = (int)CAPABILITY_SLICES_PER_FRAME(videoCallbacks.capabilities);
    addInt(builder, "x-nv-video[0].videoEncoderSlicesPerFrame", slices != 0 ? slices : 1);

    // If both bits are set, AV1 wins over HEVC; with neither bit set, the stream format 0 branch
    // is taken.
    if (negotiatedVideoFormat & VFMT_MASK_AV1) {
        addText(builder, "x-nv-vqos[0].bitStreamFormat", "2");
    } else if (negotiatedVideoFormat & VFMT_MASK_HEVC) {
        addText(builder, "x-nv-clientSupportHevc", "1");
        addText(builder, "x-nv-vqos[0].bitStreamFormat", "1");
        if (!hostVersionAtLeast(7, 1, 408)) {
            coreLog("Disabling split encode for HEVC on older GFE version\n");
            addText(builder, "x-nv-video[0].encoderFeatureSetting", "0");
        }
    } else {
        addText(builder, "x-nv-clientSupportHevc", "0");
        addText(builder, "x-nv-vqos[0].bitStreamFormat", "0");
    }

    if (hostVersionQuad[0] >= 7) {
        addText(builder, "x-nv-video[0].dynamicRangeMode", (negotiatedVideoFormat & VFMT_MASK_10BIT) ? "1" : "0");
        addText(builder, "x-nv-video[0].maxNumReferenceFrames", decoderSupportsRfi() ? "0" : "1");
        addInt(builder, "x-nv-video[0].clientRefreshRateX100", streamSettings.clientRefreshRateX100);
    }

    int channels = AUDIO_LAYOUT_CHANNEL_COUNT(streamSettings.audioLayout);
    addInt(builder, "x-nv-audio.surround.numChannels", channels);
    addInt(builder, "x-nv-audio.surround.channelMask", AUDIO_LAYOUT_CHANNEL_MASK(streamSettings.audioLayout));
    addText(builder, "x-nv-audio.surround.enable", channels > 2 ? "1" : "0");
}

// High-quality surround and the audio packet duration (hosts of generation
// 7 and later; older hosts get 5 ms packets of normal quality).
static void addAudioQualityAttributes(SDP_BUILDER* builder)
{
    // Both values are reset on every call, so none of the previous session's values carry over.
    // Hosts below major version 7 get neither an AudioQuality nor a packetDuration attribute.
    highQualitySurroundEnabled = false;
    audioPacketDurationMs = 5;
    if (hostVersionQuad[0] < 7) {
        return;
    }
    int capabilities = audioCallbacks.capabilities;
    bool slowDecoder = (capabilities & AUDIO_CAPABILITY_SLOW_DECODER) != 0;
    // Example: bitrate 20000, six channels, host support and a fast decoder give quality 1 with 5
    // ms packets. A stereo stream at 4000 with AUDIO_CAPABILITY_ANY_DURATION gives quality 0 with
    // 10 ms packets. A slow decoder always gets 10 ms packets.
    if (streamSettings.bitrate >= 15000 && AUDIO_LAYOUT_CHANNEL_COUNT(streamSettings.audioLayout) > 2 &&
        highQualitySurroundSupported && !slowDecoder) {
        addText(builder, "x-nv-audio.surround.AudioQuality", "1");
        highQualitySurroundEnabled = true;
    } else {
        addText(builder, "x-nv-audio.surround.AudioQuality", "0");
        if (slowDecoder || ((capabilities & AUDIO_CAPABILITY_ANY_DURATION) && streamSettings.bitrate < 5000)) {
            audioPacketDurationMs = 10;
        }
    }
    addInt(builder, "x-nv-aqos.packetDuration", audioPacketDurationMs);
}

SDP_ATTRIBUTE* buildSdpAttributes(const char* addressText)
{
    SDP_ATTRIBUTE* list = nullptr;
    SDP_BUILDER builder = {&list, false};
    // Majors 3 and 4 have their own branches. Every other major, including those below 3, takes
    // the addGen5SdpAttributes branch.
    int major = hostVersionQuad[0];

    // This must run before the packet-size step because it sets encryptionEnabled. For other
    // hosts, encryptionEnabled keeps whatever value it already had.
    if (hostIsSunshineProtocol()) {
        addExtendedProtocolAttributes(&builder);
    }

    addInt(&builder, "x-nv-video[0].clientViewportWd", streamSettings.width);
    addInt(&builder, "x-nv-video[0].clientViewportHt", streamSettings.height);
    addInt(&builder, "x-nv-video[0].maxFPS", streamSettings.fps);
    // Encrypted video packets carry 32 bytes of their own.
    if (encryptionEnabled & HOST_ENCRYPTION_VIDEO) {
        // The shared setting itself is lowered, so later code sees the reduced size as well.
        streamSettings.packetSize -= 32;
    }
    addInt(&builder, "x-nv-video[0].packetSize", streamSettings.packetSize);
    addText(&builder, "x-nv-video[0].rateControlMode", "4");
    addText(&builder, "x-nv-video[0].timeoutLengthMs", "7000");
    addText(&builder, "x-nv-video[0].framesWithInvalidRefThreshold", "0");

    addBitrateAttributes(&builder);
    addText(&builder, "x-nv-vqos[0].fec.enable", "1");
    addText(&builder, "x-nv-vqos[0].videoQualityScoreUpdateTime", "5000");

    bool local = streamSettings.remoteMode == REMOTE_MODE_LOCAL;
    addText(&builder, "x-nv-vqos[0].qosTrafficType", local ? "5" : "0");
    addText(&builder, "x-nv-aqos.qosTrafficType", local ? "4" : "0");

    if (major == 3) {
        // The generation helpers append to the same list with their own builders, and their result
        // is folded into builder.failed. Because of the ||, a helper is not called once an earlier
        // append has failed.
        builder.failed = builder.failed || addGen3SdpAttributes(&list, addressText) != 0;
    } else if (major == 4) {
        char serverAddress[128];
        // Generation 4 hosts get an rtsp URL that includes rtspPort. snprintf truncates it to 127
        // characters.
        snprintf(serverAddress, sizeof(serverAddress), "rtsp://%s:%u", addressText, (unsigned int)rtspPort);
        addText(&builder, "x-nv-general.serverAddress", serverAddress);
    } else {
        builder.failed = builder.failed || addGen5SdpAttributes(&list) != 0;
    }

    if (major >= 4) {
        addCodecAttributes(&builder);
    }
    addAudioQualityAttributes(&builder);
    if (major >= 7) {
        // Example: colorSpace 1 with colorRange 1 sends 3.
        addInt(&builder, "x-nv-video[0].encoderCscMode", streamSettings.colorSpace * 2 + streamSettings.colorRange);
    }

    // On any failure the whole list is freed and null returned, so no partial offer is ever sent.
    if (builder.failed) {
        freeSdpAttributes(list);
        return nullptr;
    }
    return list;
}

char* buildSdpPayload(int sessionVersion, int* length)
{
    // Hosts configure their encoder for this size, whatever was asked.
    streamSettings.width = 1920;
    streamSettings.height = 1080;

    char addressText[64];
    // The same text appears in the header's origin line and in the generation 3 and 4 server
    // address attributes.
    addrToUrlSafeString(&remoteAddress, addressText, sizeof(addressText));

    SDP_ATTRIBUTE* attributes = buildSdpAttributes(addressText);
    if (attributes == nullptr) {
        return nullptr;
    }

    char header[SDP_HEADER_MAX + 1];
    // snprintf returns the length it needed, so a result above SDP_HEADER_MAX means the header was
    // truncated, and it is rejected below. The trailer has a fixed length plus at most 11 digits
    // and sign, so it always fits in 64 bytes.
    int headerLength = snprintf(header, sizeof(header), "v=0\r\no=android 0 %d IN %s %s\r\ns=NVIDIA Streaming Client\r\n",
                                sessionVersion, remoteAddress.ss_family == AF_INET ? "IPv4" : "IPv6", addressText);
    char trailer[64];
    int trailerLength = snprintf(trailer, sizeof(trailer), "t=0 0\r\nm=video %d  \r\n",
                                 hostVersionQuad[0] < 4 ? 47996 : (int)videoPort);
    if (headerLength < 0 || headerLength > SDP_HEADER_MAX) {
        freeSdpAttributes(attributes);
        return nullptr;
    }

    // The extra 1 is for the terminating NUL. Each attribute line is "a=", the name, ":", the
    // value and " \r\n". Example: "x-nv-video[0].maxFPS" (20 characters) with value "60" needs 3 +
    // 20 + 2 + 3 = 28 bytes.
    size_t size = (size_t)headerLength + (size_t)trailerLength + 1;
    for (SDP_ATTRIBUTE* a = attributes; a != nullptr; a = a->next) {
        size += strlen("a=:") + strlen(a->name) + (size_t)a->valueLength + strlen(" \r\n");
    }
    char* text = (char*)malloc(size);
    if (text == nullptr) {
        freeSdpAttributes(attributes);
        return nullptr;
    }

    char* p = text;
    memcpy(p, header, (size_t)headerLength);
    p += headerLength;
    for (SDP_ATTRIBUTE* a = attributes; a != nullptr; a = a->next) {
        // sprintf's NUL after the colon is overwritten by the value, or by " \r\n" when the value
        // is empty. The value is copied raw because it has no terminator.
        p += sprintf(p, "a=%s:", a->name);
        memcpy(p, a->value, (size_t)a->valueLength);
        p += a->valueLength;
        memcpy(p, " \r\n", 3);
        p += 3;
    }
    // The trailer is copied with its NUL, so the text is a C string. p skips that NUL, so *length
    // excludes it. The caller owns the buffer and must free it.
    memcpy(p, trailer, (size_t)trailerLength + 1);
    p += trailerLength;
    freeSdpAttributes(attributes);

    *length = (int)(p - text);
    return text;
}
