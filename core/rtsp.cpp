/*
 * Runs the RTSP handshake with the host: negotiateRtspSession resets the per-host state, picks the
 * URL host and target, opens the ciphers and, over reliable UDP, connects, then walks a fixed
 * table of steps (OPTIONS, DESCRIBE, the SETUPs, ANNOUNCE, PLAY) through runRtspStep. Each request
 * is started by prepareRtspRequest with the common headers, given its own headers and payload by a
 * step callback, and sent over TCP or reliable UDP. A reply must carry status 200; a per-step
 * taker then stores ports, ping payloads, the session id or the SDP results in the shared
 * connection state. The audio SETUP has to run before the requests that name the session, and the
 * module's static state only holds meaning inside one negotiateRtspSession call.
 */
#include "core/rtsp.h"

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/netaddress.h"
#include "core/platform.h"
#include "core/sdpoffer.h"
#include "core/streamstages.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Set by resetRtspState for host generations 5 to 7 whose third version field is at most 403; it
// picks the transport, drops the Host header and adds "ru" to the URL scheme.
bool rtspOverReliableUdp;
bool rtspEncrypted;
// Derived from the host's major version (3 gives 10, up to 14 for 7 and later); sent as
// X-GS-ClientVersion and handed to the SDP builder.
int rtspClientVersion;

// CSeq value: reset to 1 per handshake and bumped by every prepared request, even one whose
// headers then fail.
static int rtspSequence;
static bool hasSessionId;
// Owned copy made by strndup in the audio SETUP taker; freed at reset and at the end of every
// handshake.
static char* rtspSessionId;
static const char* controlStreamTarget;
// Holds the host part with its terminating zero; rtspSessionUrlHost refuses any host that does not
// fit.
static char rtspUrlHost[67];
// rtspSessionUrlHost is given sizeof - 1 as the longest URL, so the strcpy of an accepted session
// URL always fits.
static char rtspTargetUrl[256];
static const char* const notModifiedSince = "Thu, 01 Jan 1970 00:00:00 GMT";

// Both texts are duplicated and the option is flagged as owning them, so freeing the message frees
// them; on any failure the half-built option is freed and the message is left unchanged.
static bool addOption(RTSP_MESSAGE* message, const char* name, const char* value)
{
    RTSP_OPTION* option = (RTSP_OPTION*)calloc(1, sizeof(RTSP_OPTION));
    if (option == nullptr) {
        return false;
    }
    option->flags = RTSP_OPTION_OWN_TEXT;
    option->name = strdup(name);
    option->value = strdup(value);
    if (option->name == nullptr || option->value == nullptr || !insertRtspOption(&message->options, option)) {
        freeRtspOption(option);
        return false;
    }
    return true;
}

bool prepareRtspRequest(RTSP_MESSAGE* message, const char* command, const char* target)
{
    char sequence[16];
    char clientVersion[16];
    // The post-increment means the first request of a handshake carries CSeq 1.
    snprintf(sequence, sizeof(sequence), "%d", rtspSequence++);
    snprintf(clientVersion, sizeof(clientVersion), "%d", rtspClientVersion);

    // RTSP_FLAG_OWN_OPTIONS makes freeRtspMessage free the options added below.
    initRtspMessage(message, nullptr, RTSP_FLAG_OWN_OPTIONS, (char*)command, (char*)target, (char*)"RTSP/1.0", 0,
                    nullptr, nullptr, 0);
    // Short-circuits at the first header that fails; the Host header is only added over TCP.
    bool ok = addOption(message, "CSeq", sequence) && addOption(message, "X-GS-ClientVersion", clientVersion) &&
              (rtspOverReliableUdp || addOption(message, "Host", rtspUrlHost));
    if (!ok) {
        // Already freed here, so a caller that gets false must not free the message again.
        freeRtspMessage(message);
    }
    return ok;
}

// One exchange over the transport the host speaks. Nothing is sent once the
// attempt has been aborted. The request is freed.
static bool transactRtsp(RTSP_MESSAGE* request, RTSP_MESSAGE* reply, bool expectPayload, int* error)
{
    // The TCP path takes no expectPayload; only the reliable-UDP exchange reads a payload in a
    // second packet.
    bool ok = rtspOverReliableUdp ? transactRtspReliableUdp(request, reply, expectPayload, error)
                                  : transactRtspTcp(request, reply, error);
    // Freed whatever the outcome, together with a payload the request owns.
    freeRtspMessage(request);
    return ok;
}

// Prepares a request, lets `complete` add its own headers and payload, and
// runs the exchange.
static bool sendRequest(const char* command, const char* target, RTSP_MESSAGE* reply, int* error,
                        bool expectPayload, bool (*complete)(RTSP_MESSAGE*))
{
    *error = -1;
    // An aborted connection stops before anything is built, leaving the error at -1.
    if (connectionInterrupted) {
        return false;
    }
    RTSP_MESSAGE request;
    if (!prepareRtspRequest(&request, command, target)) {
        return false;
    }
    // A completion failure happens before transactRtsp, so the request is freed here instead.
    if (complete != nullptr && !complete(&request)) {
        freeRtspMessage(&request);
        return false;
    }
    return transactRtsp(&request, reply, expectPayload, error);
}

static bool completeDescribe(RTSP_MESSAGE* request)
{
    return addOption(request, "Accept", "application/sdp") && addOption(request, "If-Modified-Since", notModifiedSince);
}

static bool completeSetup(RTSP_MESSAGE* request)
{
    // Hosts before generation 6 get a single space as the Transport value; later ones ask for
    // unicast with client ports 50000-50001.
    const char* transport = hostVersionQuad[0] < 6 ? " " : "unicast;X-GS-ClientPort=50000-50001";
    // The Session header is added only once the audio SETUP has stored an id, so that SETUP itself
    // goes without one.
    return (!hasSessionId || addOption(request, "Session", rtspSessionId)) &&
           addOption(request, "Transport", transport) && addOption(request, "If-Modified-Since", notModifiedSince);
}

static bool completeAnnounce(RTSP_MESSAGE* request)
{
    int offerLength = 0;
    char* offer = buildSdpPayload(rtspClientVersion, &offerLength);
    if (offer == nullptr) {
        return false;
    }
    // The request takes over the offer: RTSP_FLAG_OWN_PAYLOAD lets the free in sendRequest or
    // transactRtsp release it, even when a header below fails.
    request->payload = offer;
    request->payloadLength = offerLength;
    request->flags |= RTSP_FLAG_OWN_PAYLOAD;

    char length[16];
    snprintf(length, sizeof(length), "%d", offerLength);
    return addOption(request, "Session", rtspSessionId) && addOption(request, "Content-type", "application/sdp") &&
           addOption(request, "Content-length", length);
}

static bool completePlay(RTSP_MESSAGE* request)
{
    return addOption(request, "Session", rtspSessionId);
}

// An exchange whose reply must carry status 200. Logs `exchangeFailure` with
// the error when the exchange fails, `statusFailure` with the status when the
// host refuses, and returns the one or the other (0 on success).
static int expectSuccess(bool exchanged, int error, const RTSP_MESSAGE* reply, const char* exchangeFailure,
                         const char* statusFailure)
{
    // Example: a failed exchange with error -1 logs exchangeFailure and returns -1; a reply with
    // status 404 logs statusFailure and returns 404.
    if (!exchanged) {
        coreLog(exchangeFailure, error);
        return error;
    }
    if (reply->statusCode != 200) {
        coreLog(statusFailure, reply->statusCode);
        return reply->statusCode;
    }
    return 0;
}

// The number after "server_port=" in the reply's Transport header, or the
// default.
static uint16_t serverPortOf(RTSP_MESSAGE* reply, uint16_t defaultPort, const char* stream)
{
    const char* transport = getRtspOption(reply->options, "Transport");
    // Example: "unicast;server_port=48000-48001" makes strtol stop at the '-' and yields 48000; a
    // missing key or a number outside 1-65535 falls back to the default.
    const char* key = transport != nullptr ? strstr(transport, "server_port=") : nullptr;
    if (key != nullptr) {
        long port = strtol(key + strlen("server_port="), nullptr, 10);
        if (port >= 1 && port <= 65535) {
            coreLog("%s port: %u\n", stream, (unsigned int)port);
            return (uint16_t)port;
        }
    }
    coreLog("%s port: %u (RTSP parsing failed)\n", stream, (unsigned int)defaultPort);
    return defaultPort;
}

// The X-SS-Ping-Payload value when it is exactly 16 characters, else zeros.
static void pingPayloadOf(RTSP_MESSAGE* reply, char payload[17])
{
    const char* value = getRtspOption(reply->options, "X-SS-Ping-Payload");
    // Zeroing first keeps the result terminated, and any value that is not exactly 16 characters
    // long leaves all 17 bytes zero.
    memset(payload, 0, 17);
    if (value != nullptr && strlen(value) == 16) {
        memcpy(payload, value, 16);
    }
}

// The number after the first ':' that follows `key` anywhere in the text, in
// the base its prefix names; 0 when the key or the ':' is missing.
static unsigned long attributeNumber(const char* text, const char* key, bool* found)
{
    const char* at = strstr(text, key);
    // The ':' is searched from the end of the key onward, so it may lie beyond the key's own line
    // when that line has none.
    const char* colon = at != nullptr ? strchr(at + strlen(key), ':') : nullptr;
    if (found != nullptr) {
        *found = colon != nullptr;
    }
    // Base 0 reads "0x1f" as hex, "017" as octal and "31" as decimal; strtoul stops at the first
    // character that is not part of the number.
    return colon != nullptr ? strtoul(colon + 1, nullptr, 0) : 0;
}

static int chooseVideoFormat(const char* payload, int hostCodecs)
{
    int mask = streamSettings.videoFormatMask;
    // Each candidate is taken when both the client and the host allow it.
    struct Candidate {
        int format;
        int hostCodec;
    };
    static const Candidate av1[] = {{VFMT_AV1_444_10BIT, HOST_CODEC_AV1_444_10BIT},
                                    {VFMT_AV1_10BIT, HOST_CODEC_AV1_10BIT},
                                    {VFMT_AV1_444, HOST_CODEC_AV1_444}};
    static const Candidate hevc[] = {{VFMT_HEVC_444_10BIT, HOST_CODEC_HEVC_444_10BIT},
                                     {VFMT_HEVC_10BIT, HOST_CODEC_HEVC_10BIT},
                                     {VFMT_HEVC_444, HOST_CODEC_HEVC_444}};
    static const Candidate h264[] = {{VFMT_H264_444, HOST_CODEC_H264_444}};

    const Candidate* candidates = h264;
    size_t count = 1;
    int fallback = VFMT_H264;
    // AV1 wins over HEVC, and HEVC over H.264, as soon as the client mask allows the family and
    // the SDP text carries the marker shown.
    if ((mask & VFMT_MASK_AV1) && strstr(payload, "AV1/90000") != nullptr) {
        candidates = av1;
        count = 3;
        fallback = VFMT_AV1;
    } else if ((mask & VFMT_MASK_HEVC) && strstr(payload, "sprop-parameter-sets=AAAAAU") != nullptr) {
        candidates = hevc;
        count = 3;
        fallback = VFMT_HEVC;
    }
    // The first candidate that both sides allow is taken. Example: with AV1 chosen and both 10-bit
    // and 4:4:4 allowed by host and client, the 10-bit format wins because it is listed before
    // 4:4:4.
    for (size_t i = 0; i < count; i++) {
        if ((hostCodecs & candidates[i].hostCodec) && (mask & candidates[i].format)) {
            return candidates[i].format;
        }
    }
    // No richer variant agreed: the family's base format.
    return fallback;
}

int parseOpusSurroundParams(const char* text, int channelCount, OPUS_STREAM_LAYOUT* layout)
{
    // The mapping loop writes one entry per channel, and counts above 8 are refused first.
    if (channelCount > 8) {
        coreLog("Invalid channel count: %d\n", channelCount);
        return -1;
    }
    layout->channelCount = channelCount;
    // Every count and mapping entry is a single digit, so none can exceed 9; a short text ends at
    // its terminating zero, which fails the digit check before anything beyond it is read.
    if (!isdigit((unsigned char)text[0])) {
        coreLog("Invalid stream count: %c\n", text[0]);
        return -1;
    }
    layout->streams = text[0] - '0';
    if (!isdigit((unsigned char)text[1])) {
        coreLog("Invalid coupled stream count: %c\n", text[1]);
        return -2;
    }
    layout->coupledStreams = text[1] - '0';
    // Example for 6 channels and the text "42014235": 4 streams, 2 coupled, mapping 0, 1, 4, 2, 3,
    // 5.
    for (int i = 0; i < channelCount; i++) {
        char c = text[2 + i];
        if (!isdigit((unsigned char)c)) {
            coreLog("Invalid mapping value at %d: %c\n", i, c);
            return -3;
        }
        layout->mapping[i] = (uint8_t)(c - '0');
    }
    return 0;
}

static int parseOpusLayouts(const char* payload)
{
    OPUS_STREAM_LAYOUT cleared;
    // Both layouts are cleared to 48 kHz and the high-quality flag is dropped, so nothing from an
    // earlier handshake survives.
    memset(&cleared, 0, sizeof(cleared));
    cleared.sampleRate = 48000;
    normalOpusLayout = cleared;
    highQualityOpusLayout = cleared;
    highQualitySurroundSupported = false;

    int channels = AUDIO_LAYOUT_CHANNEL_COUNT(streamSettings.audioLayout);
    // Stereo uses a fixed single coupled stream and never reads the SDP text.
    if (channels == 2) {
        normalOpusLayout.channelCount = 2;
        normalOpusLayout.streams = 1;
        normalOpusLayout.coupledStreams = 1;
        normalOpusLayout.mapping[0] = 0;
        normalOpusLayout.mapping[1] = 1;
        return 0;
    }

    char key[64];
    // Example for 6 channels: "a=fmtp:97 surround-params=6", with the digits right behind it.
    snprintf(key, sizeof(key), "a=fmtp:97 surround-params=%d", channels);
    const char* normal = strstr(payload, key);
    if (normal == nullptr) {
        coreLog("No surround parameters found for channel count: %d\n", channels);
        // Only a 6-channel layout has a built-in fallback; any other count without parameters
        // fails with -4.
        if (channels != 6) {
            return -4;
        }
        static const uint8_t defaultMapping[6] = {0, 4, 1, 5, 2, 3};
        normalOpusLayout.channelCount = 6;
        normalOpusLayout.streams = 4;
        normalOpusLayout.coupledStreams = 2;
        memcpy(normalOpusLayout.mapping, defaultMapping, sizeof(defaultMapping));
        return 0;
    }

    const char* params = normal + strlen(key);
    int err = parseOpusSurroundParams(params, channels, &normalOpusLayout);
    if (err != 0) {
        return err;
    }
    if (channels == 6 || channels == 8) {
        // The host lists the mapping in its own channel order: its last entry
        // belongs at index 3.
        uint8_t last = normalOpusLayout.mapping[channels - 1];
        // Example for 6 channels with the parsed mapping 0,1,2,3,4,5: entries 3-4 move to 4-5 and
        // the last goes to 3, giving 0,1,2,5,3,4; 8 channels move four entries the same way.
        memmove(&normalOpusLayout.mapping[4], &normalOpusLayout.mapping[3], (size_t)channels - 4);
        normalOpusLayout.mapping[3] = last;
    }

    // Searching again from behind the first match means a second occurrence of the same key
    // supplies the high-quality layout, which is parsed as it stands.
    const char* highQuality = strstr(params, key);
    if (highQuality != nullptr) {
        err = parseOpusSurroundParams(highQuality + strlen(key), channels, &highQualityOpusLayout);
        if (err != 0) {
            return err;
        }
        highQualitySurroundSupported = true;
    }
    return 0;
}

int parseDescribePayload(const char* payload, int serverCodecModeSupport)
{
    negotiatedVideoFormat = chooseVideoFormat(payload, serverCodecModeSupport);

    // Support is just the presence of this attribute name anywhere in the text.
    hostSupportsRfi = strstr(payload, "x-nv-video[0].refPicInvalidation") != nullptr;
    if (!hostSupportsRfi) {
        coreLog("Reference frame invalidation is not supported by this host\n");
    }

    hostFeatureFlags = (int)attributeNumber(payload, "x-ss-general.featureFlags", nullptr);
    hostEncryptionSupported = (int)attributeNumber(payload, "x-ss-general.encryptionSupported", nullptr);
    hostEncryptionRequested = (int)attributeNumber(payload, "x-ss-general.encryptionRequested", nullptr);
    // Cleared on every DESCRIBE; this function never sets it.
    encryptionEnabled = 0;

    bool offered = false;
    unsigned int hostFeatures = (unsigned int)attributeNumber(payload, "x-ss-general.kivoFeatures", &offered);
    // Without the attribute and its ':', negotiatedFeatures keeps whatever value it already had.
    if (offered) {
        negotiatedFeatures = hostFeatures & streamSettings.clientFeatureFlags;
        coreLog("KiVo: Negotiated features = 0x%x (server=0x%x, client=0x%x)\n", negotiatedFeatures, hostFeatures,
                streamSettings.clientFeatureFlags);
    }

    // The Opus result becomes the DESCRIBE result, so a bad surround layout fails the whole
    // handshake.
    return parseOpusLayouts(payload);
}

uint16_t rtspSessionUrlPort(const char* url)
{
    const char* colon = url != nullptr ? strrchr(url, ':') : nullptr;
    if (colon != nullptr) {
        long port = strtol(colon + 1, nullptr, 10);
        if (port >= 1 && port <= 65535) {
            return (uint16_t)port;
        }
    }
    return 0;
}

bool rtspSessionUrlHost(const char* url, char* host, size_t hostSize, size_t maxUrlLength)
{
    // Cleared up front, so every false return with room for one byte leaves an empty string; a
    // size of 0 always fails below without touching `host`.
    if (hostSize > 0) {
        host[0] = '\0';
    }
    const char* scheme = url != nullptr ? strstr(url, "//") : nullptr;
    if (scheme == nullptr) {
        return false;
    }
    const char* start = scheme + 2;
    const char* bracket = strchr(url, ']');
    const char* colon = strrchr(url, ':');
    const char* slash = strchr(start, '/');
    const char* end;
    if (bracket != nullptr && bracket >= start) {
        end = bracket + 1;
    } else if (colon != nullptr && colon >= start) {
        end = colon;
    } else {
        // The scheme's own ':' comes before the host and does not end it.
        end = slash != nullptr ? slash : start + strlen(start);
    }
    size_t hostLength = (size_t)(end - start);
    // The >= leaves a byte for the terminating zero.
    if (hostLength >= hostSize || strlen(url) > maxUrlLength) {
        return false;
    }
    memcpy(host, start, hostLength);
    host[hostLength] = '\0';
    return true;
}

// Host part and target of the RTSP URLs. Low bitrates, slow decoders and
// remote surround streams name no host; otherwise the session URL's own
// host and the URL itself are used when they fit, else the host's address.
static void chooseRtspUrls(const char* rtspTarget)
{
    int channels = AUDIO_LAYOUT_CHANNEL_COUNT(streamSettings.audioLayout);
    bool anonymous = streamSettings.bitrate < 15000 ||
                     (audioCallbacks.capabilities & AUDIO_CAPABILITY_SLOW_DECODER) ||
                     (streamSettings.remoteMode == REMOTE_MODE_REMOTE && channels > 2);
    rtspUrlHost[0] = '\0';
    rtspTargetUrl[0] = '\0';
    if (anonymous) {
        strcpy(rtspUrlHost, "0.0.0.0");
    } else if (rtspSessionUrlHost(rtspTarget, rtspUrlHost, sizeof(rtspUrlHost), sizeof(rtspTargetUrl) - 1)) {
        strcpy(rtspTargetUrl, rtspTarget);
        return;
    }
    if (rtspUrlHost[0] == '\0') {
        addrToUrlSafeString(&remoteAddress, rtspUrlHost, sizeof(rtspUrlHost));
    }
    snprintf(rtspTargetUrl, sizeof(rtspTargetUrl), "rtsp%s://%s:%u", rtspOverReliableUdp ? "ru" : "", rtspUrlHost,
             (unsigned int)rtspPort);
}

static int clientVersionForHost(int major)
{
    switch (major) {
    case 3:
        return 10;
    case 4:
        return 11;
    case 5:
        return 12;
    case 6:
        return 13;
    default:
        return 14;
    }
}

static void resetRtspState(const SERVER_INFORMATION* serverInfo)
{
    int major = hostVersionQuad[0];
    // Example: a 7.1.400 host uses reliable UDP, a 7.1.431 host uses TCP.
    rtspOverReliableUdp = major >= 5 && major <= 7 && hostVersionQuad[2] <= 403;
    rtspSequence = 1;
    hasSessionId = false;
    // Drops a session id left over from an earlier handshake.
    free(rtspSessionId);
    rtspSessionId = nullptr;
    controlStreamTarget = hostVersionAtLeast(7, 1, 431) ? "streamid=control/13/0" : "streamid=control/1/0";
    audioEncryptionEnabled = false;
    rtspEncrypted = serverInfo->rtspTarget != nullptr && strstr(serverInfo->rtspTarget, "rtspenc://") != nullptr;
    rtspClientVersion = clientVersionForHost(major);
}

// The host of the running handshake.
static const SERVER_INFORMATION* handshakeServer;

// Reads the codec support through handshakeServer, which negotiateRtspSession sets only while the
// handshake runs, because step takers receive only the reply.
static int takeDescribeReply(RTSP_MESSAGE* reply)
{
    if (reply->payload == nullptr) {
        coreLog("RTSP DESCRIBE no content in response\n");
        return -1;
    }
    return parseDescribePayload(reply->payload, handshakeServer->serverCodecModeSupport);
}

static int takeAudioSetupReply(RTSP_MESSAGE* reply)
{
    // Port, ping payload and the audio socket's ping are handled before the Session check, so they
    // happen even when that check fails.
    audioPort = serverPortOf(reply, 48000, "Audio");
    pingPayloadOf(reply, audioPingPayload);
    openAudioSocketAndPing();

    const char* session = getRtspOption(reply->options, "Session");
    if (session == nullptr) {
        coreLog("RTSP SETUP streamid=audio is missing session attribute\n");
        return -1;
    }
    // Keeps the id up to the first ';', so "ABCD;timeout = 90" stores "ABCD".
    rtspSessionId = strndup(session, strcspn(session, ";"));
    if (rtspSessionId == nullptr) {
        coreLog("Failed to duplicate session ID string\n");
        return -1;
    }
    hasSessionId = true;
    return 0;
}

static int takeVideoSetupReply(RTSP_MESSAGE* reply)
{
    pingPayloadOf(reply, videoPingPayload);
    videoPort = serverPortOf(reply, 47998, "Video");
    return 0;
}

static int takeControlSetupReply(RTSP_MESSAGE* reply)
{
    const char* connectData = getRtspOption(reply->options, "X-SS-Connect-Data");
    // Base 0 as in attributeNumber; a missing header gives 0.
    controlConnectData = connectData != nullptr ? (uint32_t)strtoul(connectData, nullptr, 0) : 0;
    controlPort = serverPortOf(reply, 47999, "Control");
    return 0;
}

// One request of the handshake and what to do with its reply.
typedef struct RTSP_STEP {
    const char* command;
    const char* target;
    bool (*complete)(RTSP_MESSAGE* request);
    bool expectPayload;
    const char* exchangeFailure;   // logged with the error of a failed exchange
    const char* statusFailure;     // logged with a status other than 200
    // Runs only after a 200 reply; a nonzero return ends the handshake with that value.
    int (*takeReply)(RTSP_MESSAGE* reply);
} RTSP_STEP;

// 0, or the step's error (after logging it).
static int runRtspStep(const RTSP_STEP* step)
{
    RTSP_MESSAGE reply;
    int error = -1;
    bool exchanged =
        sendRequest(step->command, step->target, &reply, &error, step->expectPayload, step->complete);
    // A failed exchange or a status other than 200 skips the taker.
    int result = expectSuccess(exchanged, error, &reply, step->exchangeFailure, step->statusFailure);
    if (result == 0 && step->takeReply != nullptr) {
        result = step->takeReply(&reply);
    }
    // Only a completed exchange produced a reply that needs freeing.
    if (exchanged) {
        freeRtspMessage(&reply);
    }
    return result;
}

// The requests after the connection exists; any failure returns its error.
static int runHandshake(void)
{
    int major = hostVersionQuad[0];
    bool newPlay = hostVersionAtLeast(7, 1, 431);
    // Generation 5 and later name the streams with the "/0/0" suffix.
    const char* audioTarget = major >= 5 ? "streamid=audio/0/0" : "streamid=audio";
    const char* videoTarget = major >= 5 ? "streamid=video/0/0" : "streamid=video";

    // Audio is set up first: its reply carries the session id that every
    // later request names.
    const RTSP_STEP steps[] = {
        {"OPTIONS", rtspTargetUrl, nullptr, false, "RTSP OPTIONS request failed: %d\n",
         "RTSP OPTIONS request failed: %d\n", nullptr},
        {"DESCRIBE", rtspTargetUrl, completeDescribe, true, "RTSP DESCRIBE request failed: %d\n",
         "RTSP DESCRIBE request failed: %d\n", takeDescribeReply},
        {"SETUP", audioTarget, completeSetup, false, "RTSP SETUP streamid=audio request failed: %d\n",
         "RTSP SETUP streamid=audio request failed: %d\n", takeAudioSetupReply},
        {"SETUP", videoTarget, completeSetup, false, "RTSP SETUP streamid=video request failed: %d\n",
         "RTSP SETUP streamid=video request failed: %d\n", takeVideoSetupReply},
        {"SETUP", controlStreamTarget, completeSetup, false, "RTSP SETUP streamid=control request failed: %d\n",
         "RTSP SETUP streamid=control request failed: %d\n", takeControlSetupReply},
        {"ANNOUNCE", newPlay ? controlStreamTarget : "streamid=video", completeAnnounce, false,
         "RTSP ANNOUNCE request failed: %d\n", "RTSP ANNOUNCE request failed: %d\n", nullptr},
        {"PLAY", "/", completePlay, false, "RTSP PLAY request failed: %d\n", "RTSP PLAY failed: %d\n", nullptr},
        {"PLAY", "streamid=video", completePlay, false, "RTSP PLAY streamid=video request failed: %d\n",
         "RTSP PLAY streamid=video failed: %d\n", nullptr},
        {"PLAY", "streamid=audio", completePlay, false, "RTSP PLAY streamid=audio request failed: %d\n",
         "RTSP PLAY streamid=audio failed: %d\n", nullptr},
    };
    // These indexes must follow the order of the table above; adding or moving a step means
    // updating both.
    enum { OPTIONS, DESCRIBE, SETUP_AUDIO, SETUP_VIDEO, SETUP_CONTROL, ANNOUNCE, PLAY_ALL, PLAY_VIDEO, PLAY_AUDIO };

    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        // Hosts before generation 5 have no control stream to set up; hosts
        // from 7.1.431 start both streams with one PLAY.
        if ((i == SETUP_CONTROL && major < 5) || (i == PLAY_ALL && !newPlay) ||
            ((i == PLAY_VIDEO || i == PLAY_AUDIO) && newPlay)) {
            continue;
        }
        // Example: a 7.1.431 host runs one PLAY of "/", while a generation 4 host skips the
        // control SETUP and plays video and audio separately.
        int result = runRtspStep(&steps[i]);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

int negotiateRtspSession(const SERVER_INFORMATION* serverInfo)
{
    resetRtspState(serverInfo);
    chooseRtspUrls(serverInfo->rtspTarget);

    int result = -1;
    // A failed cipher open leaves the result at -1, yet the cleanup below still runs.
    if (openRtspCiphers()) {
        result = rtspOverReliableUdp ? connectRtspReliableUdp() : 0;
        if (result == 0) {
            handshakeServer = serverInfo;
            result = runHandshake();
            handshakeServer = nullptr;
        }
    }

    // Cleanup runs whatever happened: the reliable-UDP link, the session id and the ciphers are
    // released, so the next handshake starts fresh.
    if (rtspOverReliableUdp) {
        disconnectRtspReliableUdp();
    }
    free(rtspSessionId);
    rtspSessionId = nullptr;
    hasSessionId = false;
    closeRtspCiphers();
    return result;
}
