// The connection against the fake GameStream host on loopback: the RTSP
// handshake of every host generation with the requests the host saw, the SDP
// offer byte for byte, and what each host fault does to the connection.

#include "connectionrecorder.h"
#include "fakehost.h"
#include "nettestutil.h"

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/rtsp.h"
#include "core/socketerrors.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kSessionId = "DEADBEEFCAFE";
// Passed to the fake host as --rtsp-key and parsed into the client's input AES key by
// baseSettings. Both sides therefore hold the same 16 bytes, which the encrypted RTSP of the
// extended profile needs.
const char* const kKeyHex = "00112233445566778899aabbccddeeff";
// The exact If-Modified-Since value expected on DESCRIBE and on every SETUP. It is compared as
// text, so any change to the client's header must change this string too.
const char* const kNotModified = "Thu, 01 Jan 1970 00:00:00 GMT";

// The stream ports the fake host announces in its SETUP replies.
const std::vector<std::string> kPortOptions = {"--audio-port", "41000", "--video-port", "40998", "--control-port",
                                               "40999"};

// Settings shared by every connection here: typicalStreamSettings with a fixed resolution, refresh
// rate, colour settings, feature flags and input key. Profiles adjust a copy of these, so each
// profile's offer is built from this base plus its own adjust step.
STREAM_SETTINGS baseSettings()
{
    STREAM_SETTINGS settings = typicalStreamSettings();
    settings.width = 1280;
    settings.height = 720;
    settings.clientRefreshRateX100 = 5994;
    settings.colorSpace = 1;
    settings.colorRange = 1;
    // The client feature flags: the extended profile expects its log to show "client=0xec", and
    // its expected negotiated 0x6c equals 0x7c AND 0xec.
    settings.clientFeatureFlags = 0xEC;
    // Fills all 16 key bytes from the 32 hex digits of kKeyHex, two digits per byte.
    for (int i = 0; i < 16; i++) {
        // "%2hhx" reads exactly two hex digits into one unsigned char. Byte i comes from
        // characters 2i and 2i+1: byte 0 from "00", byte 15 from "ff".
        sscanf(kKeyHex + 2 * i, "%2hhx", &settings.inputAesKey[i]);
        // The IV is simply the bytes 0, 1, ..., 15.
        settings.inputAesIv[i] = uint8_t(i);
    }
    return settings;
}

// Capability bits for the video and audio sinks handed to connectStream. They default to zero, so
// most cases pass sinks that announce nothing.
struct Sinks {
    int videoCapabilities = 0;
    int audioCapabilities = 0;
};

// Connects with the session URL `url` (the host's own when empty).
int connectTo(const FakeGameStreamHost& host, const char* appVersion, const STREAM_SETTINGS& settings,
              int codecModes = 0x1, Sinks sinks = {}, std::string url = "")
{
    // An empty url selects the fake host's own session URL. The handshake tests pass the profile's
    // URL instead, after substituting {URL} and {PORT}.
    if (url.empty()) {
        url = host.rtspUrl();
    }
    // The session URL is passed by pointer into the local `url`, which lives until connectStream
    // has returned.
    SERVER_INFORMATION server = {"127.0.0.1", appVersion, nullptr, url.c_str(), codecModes};
    VIDEO_SINK_CALLBACKS video;
    // The sink structs are cleared through zeroSinkCallbacks, whose result is written through, so
    // each sink carries only the case's capability bits.
    zeroSinkCallbacks(&video)->capabilities = sinks.videoCapabilities;
    AUDIO_SINK_CALLBACKS audio;
    zeroSinkCallbacks(&audio)->capabilities = sinks.audioCapabilities;
    // The recording listener feeds the recordedEvents, recordedLog and recordedUndoSteps checks
    // that the tests make after the call.
    SESSION_EVENT_CALLBACKS listener = recordingListener();
    // The connection stops where the control stream would start: these
    // tests are about the handshake, and the fake host here runs no control
    // side (the control stream's own tests run it against one).
    int (*controlStart)(void) = connectionStages[CONNECT_STAGE_CONTROL_OPEN].run;
    // A lambda without captures converts to the plain function pointer that the stage table holds.
    // Returning STAGE_NOT_AVAILABLE makes the connection fail at that stage and undo everything
    // before it.
    connectionStages[CONNECT_STAGE_CONTROL_OPEN].run = [] { return STAGE_NOT_AVAILABLE; };
    int result = connectStream(&server, &settings, &listener, &video, &audio, nullptr, 0, nullptr, 0);
    // Restored before returning. No assertion sits between the swap and this line, so a failing
    // expectation cannot leave the stub installed.
    connectionStages[CONNECT_STAGE_CONTROL_OPEN].run = controlStart;
    return result;
}

// The stage events a connection records when it fails at `failingStage`: a begin and an end for
// every stage from 1 up to it, then a begin and an error. For example, stageEventsUpTo(3, -1)
// gives "begin 1", "end 1", "begin 2", "end 2", "begin 3", "error 3 -1".
std::vector<std::string> stageEventsUpTo(int failingStage, int error)
{
    std::vector<std::string> events;
    for (int stage = 1; stage < failingStage; stage++) {
        events.push_back("begin " + std::to_string(stage));
        events.push_back("end " + std::to_string(stage));
    }
    events.push_back("begin " + std::to_string(failingStage));
    events.push_back("error " + std::to_string(failingStage) + " " + std::to_string(error));
    return events;
}

// The undo log of a connection that got through the handshake and stopped at the control stream,
// in the order the steps ran.
const std::vector<std::string> kUndoAfterHandshake = {
    "Cleaning up input stream...", "Cleaning up video stream...", "Cleaning up control stream...",
    "Cleaning up audio stream...", "Cleaning up platform..."};
// The undo log of a connection that failed inside the RTSP stage. Only audio and platform are
// listed: the input, video and control steps are absent here.
const std::vector<std::string> kUndoAfterFailedHandshake = {"Cleaning up audio stream...",
                                                           "Cleaning up platform..."};

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the fake host should have logged it: command, target and headers in the order
// they were sent.
struct ExpectedRequest {
    std::string command;
    std::string target;
    Headers headers;
};

// The host logs each header as a two-element [name, value] array. Keeping them as an ordered list
// of pairs makes comparisons check order and duplicates as well as values.
Headers headersOf(const QJsonObject& request)
{
    Headers headers;
    for (const QJsonValue& header : request.value("headers").toArray()) {
        QJsonArray pair = header.toArray();
        headers.emplace_back(pair.at(0).toString().toStdString(), pair.at(1).toString().toStdString());
    }
    return headers;
}

// The headers every request starts with: Host only over TCP.
Headers common(int cseq, int clientVersion, const std::string& host, bool reliableUdp)
{
    // CSeq and X-GS-ClientVersion always come first and Host third.
    // HostHeaderAndTargetFollowTheSessionUrl relies on this by reading header index 2. For
    // example, cseq 3 with version 14 over TCP gives CSeq 3, X-GS-ClientVersion 14, Host
    // 127.0.0.1.
    Headers headers = {{"CSeq", std::to_string(cseq)}, {"X-GS-ClientVersion", std::to_string(clientVersion)}};
    if (!reliableUdp) {
        headers.emplace_back("Host", host);
    }
    return headers;
}

// Takes the base headers by value and appends `more` after them, so the caller's list is left
// unchanged.
Headers with(Headers headers, const Headers& more)
{
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// One host generation: how the client is set up for it, and every request and state value the
// handshake against it must produce.
struct Profile {
    const char* name;            // the fake host's --profile
    // The version string put into SERVER_INFORMATION. It is separate from the host's --profile
    // name.
    const char* appVersion;
    // Applied to a copy of baseSettings before connecting.
    std::function<void(STREAM_SETTINGS&)> adjust;
    Sinks sinks;
    // Passed as the last field of SERVER_INFORMATION.
    int codecModes;
    // The expected X-GS-ClientVersion header. Each profile's offer carries the same number in its
    // o= line: 14, 11, 10, 13 or 12.
    int clientVersion;
    const char* urlHost;         // the Host header
    const char* target;          // OPTIONS and DESCRIBE target; {URL} is the host's session URL
    bool generation5;            // SETUP targets with "/0/0" and a control SETUP
    // The expected Transport header on every SETUP. Some generations expect a single space.
    const char* transport;
    bool onePlay;                // one PLAY "/" and ANNOUNCE to the control target
    // The target of the control SETUP and, when onePlay holds, of the ANNOUNCE.
    const char* controlTarget;
    std::string offer;           // {PORT} is the RTSP port
    // Run at the end of expectHandshake to check the globals the handshake left behind.
    std::function<void()> checkState;
    bool reliableUdp = false;    // RTSP over reliable UDP, without Host headers
    const char* sessionUrl = "{URL}";   // what the launch returned
};

// The requests in the order they must arrive, with CSeq counted from 1. The shapes give these
// counts. Generation 5 with one PLAY gives 7 (gfe-7.1.431). Generation 5 with two PLAYs gives 8
// (gfe-7.1.415 and gfe-7.1.400). Neither gives 7 (gen4, gen3). The fault tests' request counts
// rest on these numbers.
std::vector<ExpectedRequest> expectedRequests(const Profile& p, const std::string& url, int offerLength)
{
    std::string target = replaceAll(p.target, "{URL}", url);
    // The audio SETUP goes without a Session header; from the video SETUP on, every request
    // carries it.
    Headers session = {{"Session", kSessionId}};
    Headers setup = {{"Transport", p.transport}, {"If-Modified-Since", kNotModified}};
    int cseq = 1;
    // Each call takes the next CSeq, so the order of the push_back calls below fixes the
    // numbering.
    auto next = [&](Headers more) {
        return with(common(cseq++, p.clientVersion, p.urlHost, p.reliableUdp), more);
    };

    std::vector<ExpectedRequest> requests;
    requests.push_back({"OPTIONS", target, next({})});
    // OPTIONS and DESCRIBE share the target built from the profile, after {URL} has been replaced
    // by the session URL.
    requests.push_back({"DESCRIBE", target, next({{"Accept", "application/sdp"}, {"If-Modified-Since", kNotModified}})});
    // Generation 5 and later hosts take stream targets with "/0/0" appended.
    requests.push_back({"SETUP", p.generation5 ? "streamid=audio/0/0" : "streamid=audio", next(setup)});
    requests.push_back({"SETUP", p.generation5 ? "streamid=video/0/0" : "streamid=video", next(with(session, setup))});
    if (p.generation5) {
        requests.push_back({"SETUP", p.controlTarget, next(with(session, setup))});
    }
    // Content-length is the offer's byte count after {PORT} has been replaced. The caller computes
    // it from the substituted offer, so the number of digits in the port counts.
    requests.push_back({"ANNOUNCE", p.onePlay ? p.controlTarget : "streamid=video",
                        next(with(session, {{"Content-type", "application/sdp"},
                                            {"Content-length", std::to_string(offerLength)}}))});
    // One PLAY of "/" replaces the separate video and audio PLAYs.
    if (p.onePlay) {
        requests.push_back({"PLAY", "/", next(session)});
    } else {
        requests.push_back({"PLAY", "streamid=video", next(session)});
        requests.push_back({"PLAY", "streamid=audio", next(session)});
    }
    return requests;
}

// The three SDP lines that open every offer to a host of client version 14.
const char* const kHeader14 = "v=0\r\no=android 0 14 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n";

// The five TCP profiles. Each offer ends with "t=0 0" and a media line of "m=video <port>"
// followed by two spaces.
std::vector<Profile> profiles()
{
    return {
        {"gfe-7.1.431", "7.1.431.0", [](STREAM_SETTINGS&) {}, {}, 0x1, 14, "127.0.0.1", "{URL}", true,
         "unicast;X-GS-ClientPort=50000-50001", true, "streamid=control/13/0",
         std::string(kHeader14) +
             "a=x-nv-video[0].clientViewportWd:1920 \r\n"
             "a=x-nv-video[0].clientViewportHt:1080 \r\n"
             "a=x-nv-video[0].maxFPS:60 \r\n"
             "a=x-nv-video[0].packetSize:1392 \r\n"
             "a=x-nv-video[0].rateControlMode:4 \r\n"
             "a=x-nv-video[0].timeoutLengthMs:7000 \r\n"
             "a=x-nv-video[0].framesWithInvalidRefThreshold:0 \r\n"
             "a=x-nv-video[0].initialBitrateKbps:16000 \r\n"
             "a=x-nv-video[0].initialPeakBitrateKbps:16000 \r\n"
             "a=x-nv-vqos[0].bw.minimumBitrateKbps:16000 \r\n"
             "a=x-nv-vqos[0].bw.maximumBitrateKbps:16000 \r\n"
             "a=x-nv-vqos[0].fec.enable:1 \r\n"
             "a=x-nv-vqos[0].videoQualityScoreUpdateTime:5000 \r\n"
             "a=x-nv-vqos[0].qosTrafficType:5 \r\n"
             "a=x-nv-aqos.qosTrafficType:4 \r\n"
             "a=x-nv-general.featureFlags:135 \r\n"
             "a=x-nv-general.useReliableUdp:13 \r\n"
             "a=x-nv-vqos[0].fec.minRequiredFecPackets:2 \r\n"
             "a=x-nv-vqos[0].bllFec.enable:0 \r\n"
             "a=x-nv-vqos[0].drc.enable:0 \r\n"
             "a=x-nv-general.enableRecoveryMode:0 \r\n"
             "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
             "a=x-nv-clientSupportHevc:0 \r\n"
             "a=x-nv-vqos[0].bitStreamFormat:0 \r\n"
             "a=x-nv-video[0].dynamicRangeMode:0 \r\n"
             "a=x-nv-video[0].maxNumReferenceFrames:1 \r\n"
             "a=x-nv-video[0].clientRefreshRateX100:5994 \r\n"
             "a=x-nv-audio.surround.numChannels:2 \r\n"
             "a=x-nv-audio.surround.channelMask:3 \r\n"
             "a=x-nv-audio.surround.enable:0 \r\n"
             "a=x-nv-audio.surround.AudioQuality:0 \r\n"
             "a=x-nv-aqos.packetDuration:5 \r\n"
             "a=x-nv-video[0].encoderCscMode:3 \r\n"
             "t=0 0\r\nm=video 40998  \r\n",
         [] {
             // A plain host of this version: no negotiated features, no encryption, and neither
             // connect data nor an audio ping payload. The extended profile expects each of these
             // to be set.
             EXPECT_EQ(negotiatedVideoFormat, VFMT_H264);
             EXPECT_TRUE(hostSupportsRfi);
             EXPECT_EQ(negotiatedFeatures, 0u);
             EXPECT_EQ(encryptionEnabled, 0);
             EXPECT_FALSE(audioEncryptionEnabled);
             // Stereo as a single coupled Opus stream: two channels, one stream, one coupled.
             EXPECT_EQ(normalOpusLayout.channelCount, 2);
             EXPECT_EQ(normalOpusLayout.streams, 1);
             EXPECT_EQ(normalOpusLayout.coupledStreams, 1);
             EXPECT_EQ(audioPacketDurationMs, 5);
             EXPECT_EQ(controlConnectData, 0u);
             EXPECT_EQ(std::string(audioPingPayload), "");
         }},
        {"gfe-7.1.415", "7.1.415.0",
         [](STREAM_SETTINGS& s) {
             // Allowing 5.1 audio and HEVC gives the surround offer lines, the HEVC lines and the
             // HEVC result checked below.
             s.audioLayout = AUDIO_LAYOUT_5_1;
             s.videoFormatMask = VFMT_H264 | VFMT_HEVC;
         },
         {CAPABILITY_RFI_HEVC, 0}, 0x301, 14, "127.0.0.1", "{URL}", true, "unicast;X-GS-ClientPort=50000-50001",
         false, "streamid=control/1/0",
         std::string(kHeader14) +
             "a=x-nv-video[0].clientViewportWd:1920 \r\n"
             "a=x-nv-video[0].clientViewportHt:1080 \r\n"
             "a=x-nv-video[0].maxFPS:60 \r\n"
             "a=x-nv-video[0].packetSize:1392 \r\n"
             "a=x-nv-video[0].rateControlMode:4 \r\n"
             "a=x-nv-video[0].timeoutLengthMs:7000 \r\n"
             "a=x-nv-video[0].framesWithInvalidRefThreshold:0 \r\n"
             "a=x-nv-video[0].initialBitrateKbps:16000 \r\n"
             "a=x-nv-video[0].initialPeakBitrateKbps:16000 \r\n"
             "a=x-nv-vqos[0].bw.minimumBitrateKbps:16000 \r\n"
             "a=x-nv-vqos[0].bw.maximumBitrateKbps:16000 \r\n"
             "a=x-nv-vqos[0].fec.enable:1 \r\n"
             "a=x-nv-vqos[0].videoQualityScoreUpdateTime:5000 \r\n"
             "a=x-nv-vqos[0].qosTrafficType:5 \r\n"
             "a=x-nv-aqos.qosTrafficType:4 \r\n"
             "a=x-nv-general.useReliableUdp:1 \r\n"
             "a=x-nv-ri.useControlChannel:1 \r\n"
             "a=x-nv-vqos[0].fec.repairPercent:20 \r\n"
             "a=x-nv-vqos[0].drc.enable:0 \r\n"
             "a=x-nv-general.enableRecoveryMode:0 \r\n"
             "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
             "a=x-nv-clientSupportHevc:1 \r\n"
             "a=x-nv-vqos[0].bitStreamFormat:1 \r\n"
             "a=x-nv-video[0].dynamicRangeMode:0 \r\n"
             "a=x-nv-video[0].maxNumReferenceFrames:0 \r\n"
             "a=x-nv-video[0].clientRefreshRateX100:5994 \r\n"
             "a=x-nv-audio.surround.numChannels:6 \r\n"
             "a=x-nv-audio.surround.channelMask:63 \r\n"
             "a=x-nv-audio.surround.enable:1 \r\n"
             "a=x-nv-audio.surround.AudioQuality:1 \r\n"
             "a=x-nv-aqos.packetDuration:5 \r\n"
             "a=x-nv-video[0].encoderCscMode:3 \r\n"
             "t=0 0\r\nm=video 40998  \r\n",
         [] {
             EXPECT_EQ(negotiatedVideoFormat, VFMT_HEVC);
             // The host's 5.1 layout: 4 streams, 2 coupled, its last mapping
             // entry moved to index 3; the high-quality layout unchanged.
             EXPECT_EQ(normalOpusLayout.streams, 4);
             EXPECT_EQ(normalOpusLayout.coupledStreams, 2);
             // Only the first six mapping entries are compared, one per channel of 5.1.
             EXPECT_EQ(std::vector<int>(normalOpusLayout.mapping, normalOpusLayout.mapping + 6),
                       (std::vector<int>{0, 1, 4, 3, 5, 2}));
             EXPECT_TRUE(highQualitySurroundSupported);
             EXPECT_TRUE(highQualitySurroundEnabled);
             // The high-quality layout uses six uncoupled streams, one per channel, with the
             // identity mapping.
             EXPECT_EQ(highQualityOpusLayout.streams, 6);
             EXPECT_EQ(highQualityOpusLayout.coupledStreams, 0);
             EXPECT_EQ(std::vector<int>(highQualityOpusLayout.mapping, highQualityOpusLayout.mapping + 6),
                       (std::vector<int>{0, 1, 2, 3, 4, 5}));
         }},
        {"gen4", "4.1.1000.0", [](STREAM_SETTINGS& s) { s.remoteMode = REMOTE_MODE_REMOTE; }, {}, 0x1, 11,
         "127.0.0.1", "{URL}", false, " ", false, "",
         "v=0\r\no=android 0 11 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n"
         "a=x-nv-video[0].clientViewportWd:1920 \r\n"
         "a=x-nv-video[0].clientViewportHt:1080 \r\n"
         "a=x-nv-video[0].maxFPS:60 \r\n"
         "a=x-nv-video[0].packetSize:1392 \r\n"
         "a=x-nv-video[0].rateControlMode:4 \r\n"
         "a=x-nv-video[0].timeoutLengthMs:7000 \r\n"
         "a=x-nv-video[0].framesWithInvalidRefThreshold:0 \r\n"
         "a=x-nv-video[0].averageBitrate:4 \r\n"
         "a=x-nv-video[0].peakBitrate:4 \r\n"
         "a=x-nv-vqos[0].bw.minimumBitrate:15500 \r\n"
         "a=x-nv-vqos[0].bw.maximumBitrate:15500 \r\n"
         "a=x-nv-vqos[0].fec.enable:1 \r\n"
         "a=x-nv-vqos[0].videoQualityScoreUpdateTime:5000 \r\n"
         "a=x-nv-vqos[0].qosTrafficType:0 \r\n"
         "a=x-nv-aqos.qosTrafficType:0 \r\n"
         "a=x-nv-general.serverAddress:rtsp://127.0.0.1:{PORT} \r\n"
         "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
         "a=x-nv-clientSupportHevc:0 \r\n"
         "a=x-nv-vqos[0].bitStreamFormat:0 \r\n"
         "a=x-nv-audio.surround.numChannels:2 \r\n"
         "a=x-nv-audio.surround.channelMask:3 \r\n"
         "a=x-nv-audio.surround.enable:0 \r\n"
         "t=0 0\r\nm=video 40998  \r\n",
         [] {
             // Generation 4 sends no control SETUP, so the control port is expected to stay 0.
             EXPECT_FALSE(hostSupportsRfi);
             EXPECT_EQ(controlPort, 0);
             EXPECT_EQ(audioPacketDurationMs, 5);
         }},
        // Below 15000 Kbps the URLs name no host.
        {"gen3", "3.20.0.0", [](STREAM_SETTINGS& s) { s.bitrate = 10000; }, {}, 0x1, 10, "0.0.0.0",
         "rtsp://0.0.0.0:{PORT}", false, " ", false, "",
         "v=0\r\no=android 0 10 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n"
         "a=x-nv-video[0].clientViewportWd:1920 \r\n"
         "a=x-nv-video[0].clientViewportHt:1080 \r\n"
         "a=x-nv-video[0].maxFPS:60 \r\n"
         "a=x-nv-video[0].packetSize:1392 \r\n"
         "a=x-nv-video[0].rateControlMode:4 \r\n"
         "a=x-nv-video[0].timeoutLengthMs:7000 \r\n"
         "a=x-nv-video[0].framesWithInvalidRefThreshold:0 \r\n"
         "a=x-nv-vqos[0].bw.minimumBitrate:8000 \r\n"
         "a=x-nv-vqos[0].bw.maximumBitrate:8000 \r\n"
         "a=x-nv-vqos[0].fec.enable:1 \r\n"
         "a=x-nv-vqos[0].videoQualityScoreUpdateTime:5000 \r\n"
         "a=x-nv-vqos[0].qosTrafficType:5 \r\n"
         "a=x-nv-aqos.qosTrafficType:4 \r\n"
         "a=x-nv-general.serverAddress:127.0.0.1 \r\n"
         "a=x-nv-general.featureFlags:BwAA \r\n"
         "a=x-nv-video[0].transferProtocol:AQAA \r\n"
         "a=x-nv-video[1].transferProtocol:AQAA \r\n"
         "a=x-nv-video[2].transferProtocol:AQAA \r\n"
         "a=x-nv-video[3].transferProtocol:AQAA \r\n"
         "a=x-nv-video[0].rateControlMode:BAAA \r\n"
         "a=x-nv-video[1].rateControlMode:BQAA \r\n"
         "a=x-nv-video[2].rateControlMode:BQAA \r\n"
         "a=x-nv-video[3].rateControlMode:BQAA \r\n"
         "a=x-nv-vqos[0].bw.flags:14083 \r\n"
         "a=x-nv-vqos[0].videoQosMaxConsecutiveDrops:0 \r\n"
         "a=x-nv-vqos[1].videoQosMaxConsecutiveDrops:0 \r\n"
         "a=x-nv-vqos[2].videoQosMaxConsecutiveDrops:0 \r\n"
         "a=x-nv-vqos[3].videoQosMaxConsecutiveDrops:0 \r\n"
         "t=0 0\r\nm=video 47996  \r\n",
         [] { EXPECT_EQ(videoPort, 40998); }},
        // The extended protocol with encrypted RTSP: the host supports all
        // three encryptions and requests audio encryption, the client opts in
        // to video only.
        {"extended", "7.1.431.-1",
         [](STREAM_SETTINGS& s) {
             // The client opts into video encryption only. The expected encryptionEnabled still
             // includes audio and control, and the log line below records audio being enabled by
             // host request.
             s.audioLayout = AUDIO_LAYOUT_5_1;
             s.videoFormatMask = VFMT_H264 | VFMT_HEVC | VFMT_HEVC_10BIT;
             s.encryptionFlags = ENCRYPT_VIDEO;
             s.colorSpace = 2;
             s.colorRange = 0;
         },
         {CAPABILITY_RFI_HEVC | (4 << 24), 0}, 0x301 | HOST_CODEC_HEVC_10BIT, 14, "127.0.0.1", "{URL}", true,
         "unicast;X-GS-ClientPort=50000-50001", true, "streamid=control/13/0",
         std::string(kHeader14) +
             "a=x-tw-general.featureFlags:3 \r\n"
             "a=x-ss-general.encryptionEnabled:7 \r\n"
             "a=x-ss-video[0].chromaSamplingType:0 \r\n"
             "a=x-ss-general.kivoVersion:1 \r\n"
             "a=x-ss-general.kivoFeatures:108 \r\n"
             "a=x-nv-video[0].clientViewportWd:1920 \r\n"
             "a=x-nv-video[0].clientViewportHt:1080 \r\n"
             "a=x-nv-video[0].maxFPS:60 \r\n"
             "a=x-nv-video[0].packetSize:1360 \r\n"
             "a=x-nv-video[0].rateControlMode:4 \r\n"
             "a=x-nv-video[0].timeoutLengthMs:7000 \r\n"
             "a=x-nv-video[0].framesWithInvalidRefThreshold:0 \r\n"
             "a=x-nv-video[0].initialBitrateKbps:16000 \r\n"
             "a=x-nv-video[0].initialPeakBitrateKbps:16000 \r\n"
             "a=x-nv-vqos[0].bw.minimumBitrateKbps:16000 \r\n"
             "a=x-nv-vqos[0].bw.maximumBitrateKbps:16000 \r\n"
             "a=x-tw-video.configuredBitrateKbps:20000 \r\n"
             "a=x-nv-vqos[0].fec.enable:1 \r\n"
             "a=x-nv-vqos[0].videoQualityScoreUpdateTime:5000 \r\n"
             "a=x-nv-vqos[0].qosTrafficType:5 \r\n"
             "a=x-nv-aqos.qosTrafficType:4 \r\n"
             "a=x-nv-general.featureFlags:167 \r\n"
             "a=x-nv-general.useReliableUdp:13 \r\n"
             "a=x-nv-vqos[0].fec.minRequiredFecPackets:2 \r\n"
             "a=x-nv-vqos[0].bllFec.enable:0 \r\n"
             "a=x-nv-vqos[0].drc.enable:0 \r\n"
             "a=x-nv-general.enableRecoveryMode:0 \r\n"
             "a=x-nv-video[0].videoEncoderSlicesPerFrame:4 \r\n"
             "a=x-nv-clientSupportHevc:1 \r\n"
             "a=x-nv-vqos[0].bitStreamFormat:1 \r\n"
             "a=x-nv-video[0].dynamicRangeMode:1 \r\n"
             "a=x-nv-video[0].maxNumReferenceFrames:0 \r\n"
             "a=x-nv-video[0].clientRefreshRateX100:5994 \r\n"
             "a=x-nv-audio.surround.numChannels:6 \r\n"
             "a=x-nv-audio.surround.channelMask:63 \r\n"
             "a=x-nv-audio.surround.enable:1 \r\n"
             "a=x-nv-audio.surround.AudioQuality:1 \r\n"
             "a=x-nv-aqos.packetDuration:5 \r\n"
             "a=x-nv-video[0].encoderCscMode:4 \r\n"
             "t=0 0\r\nm=video 40998  \r\n",
         [] {
             // The 10-bit HEVC result needs both the client's VFMT_HEVC_10BIT and the host's
             // HOST_CODEC_HEVC_10BIT in codecModes.
             EXPECT_EQ(negotiatedVideoFormat, VFMT_HEVC_10BIT);
             EXPECT_EQ(hostFeatureFlags, 3);
             EXPECT_EQ(hostEncryptionSupported, 7);
             EXPECT_EQ(hostEncryptionRequested, 4);
             EXPECT_EQ(encryptionEnabled, HOST_ENCRYPTION_CONTROL | HOST_ENCRYPTION_VIDEO | HOST_ENCRYPTION_AUDIO);
             EXPECT_TRUE(audioEncryptionEnabled);
             // The offer's packetSize line says 1360 for this profile, against 1392 for the
             // others, and the stored setting must agree with it.
             EXPECT_EQ(streamSettings.packetSize, 1360);
             // Checked both as the global and through its getter, so the two cannot diverge.
             EXPECT_EQ(negotiatedFeatures, 0x6Cu);
             EXPECT_EQ(getNegotiatedFeatures(), 0x6Cu);
             EXPECT_EQ(hostFeatureBits(), 3);
             EXPECT_EQ(controlConnectData, 0x1234abcdu);
             EXPECT_EQ(std::string(audioPingPayload), "PINGAUDIO0000000");
             EXPECT_EQ(std::string(videoPingPayload), "PINGVIDEO0000000");
             EXPECT_NE(recordedLogText().find("KiVo: Negotiated features = 0x6c (server=0x7c, client=0xec)"),
                       std::string::npos);
             EXPECT_NE(recordedLogText().find("Enabling audio encryption by host request despite client opt-out"),
                       std::string::npos);
         }},
    };
}

// The host gets the profile, the shared key and fixed stream ports. expectHandshake checks that
// audioPort and videoPort took the values 41000 and 40998.
std::vector<std::string> hostOptions(const Profile& p)
{
    std::vector<std::string> options = {"--profile", p.name, "--rtsp-key", kKeyHex};
    options.insert(options.end(), kPortOptions.begin(), kPortOptions.end());
    return options;
}

// Runs a connection with the profile against its fake host and checks what
// does not depend on the transport: the handshake completes (the connection
// stops where the control stream would start, and everything before it is
// undone in reverse), the host saw the requests in order with their
// CSeq, targets, headers and the SDP offer byte for byte, and the connection
// state took the host's answers. `seen` gets the requests.
void expectHandshake(const Profile& p, const FakeGameStreamHost& host, std::vector<QJsonObject>* seen)
{
    // The host's RTSP port as text, used to replace {PORT} in the URL, the offer and the targets.
    const std::string port = std::to_string(host.rtspPort());
    const std::string sessionUrl = replaceAll(replaceAll(p.sessionUrl, "{URL}", host.rtspUrl()), "{PORT}", port);
    STREAM_SETTINGS settings = baseSettings();
    p.adjust(settings);

    int result = connectTo(host, p.appVersion, settings, p.codecModes, p.sinks, sessionUrl);

    EXPECT_EQ(result, STAGE_NOT_AVAILABLE) << recordedLogText();
    // All stages before the control stream began and ended; the control stream began and failed
    // with the stub's result.
    EXPECT_EQ(recordedEvents(), stageEventsUpTo(CONNECT_STAGE_CONTROL_OPEN, STAGE_NOT_AVAILABLE));
    EXPECT_EQ(recordedUndoSteps(), kUndoAfterHandshake);
    // After the undo steps no connection stage remains.
    EXPECT_EQ(connectionStage, 0);

    // The offer is substituted before its length goes into the expected Content-length.
    std::string offer = replaceAll(p.offer, "{PORT}", port);
    std::vector<ExpectedRequest> expected = expectedRequests(p, sessionUrl, int(offer.size()));
    for (ExpectedRequest& request : expected) {
        request.target = replaceAll(request.target, "{PORT}", port);
    }
    *seen = host.rtspRequests();
    // An assertion, so the loop below cannot index past the end. On a count mismatch the function
    // returns here and the profile's checkState is not run.
    ASSERT_EQ(seen->size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        const QJsonObject& request = (*seen)[i];
        // The host records which RTSP transport each request came over.
        EXPECT_EQ(request.value("transport").toString(), p.reliableUdp ? "reliable-udp" : "tcp");
        EXPECT_EQ(request.value("command").toString().toStdString(), expected[i].command);
        EXPECT_EQ(request.value("target").toString().toStdString(), expected[i].target);
        EXPECT_EQ(request.value("protocol").toString(), "RTSP/1.0");
        // CSeq must equal the request's 1-based position.
        EXPECT_EQ(request.value("cseq").toInt(), int(i + 1));
        EXPECT_EQ(headersOf(request), expected[i].headers);
        std::string payload = request.value("payload").toString().toStdString();
        // Only the ANNOUNCE carries a payload, and it must match the substituted offer byte for
        // byte.
        EXPECT_EQ(payload, expected[i].command == "ANNOUNCE" ? offer : "");
    }

    EXPECT_EQ(audioPort, 41000);
    EXPECT_EQ(videoPort, 40998);
    // Runs last, after the globals have the host's answers.
    p.checkState();
}

TEST(RtspHandshake, EveryHostGenerationOverTcp)
{
    // A new fake host per profile, so each host's request log holds only this profile's handshake.
    for (const Profile& p : profiles()) {
        SCOPED_TRACE(p.name);
        FakeGameStreamHost host(hostOptions(p));

        std::vector<QJsonObject> seen;
        expectHandshake(p, host, &seen);

        std::vector<int> clientPorts;
        for (const QJsonObject& request : seen) {
            // Of the five profiles, only the extended one runs RTSP encrypted.
            EXPECT_EQ(request.value("encrypted").toBool(), std::string(p.name) == "extended");
            clientPorts.push_back(request.value("client_port").toInt());
        }
        // One TCP connection per request.
        std::sort(clientPorts.begin(), clientPorts.end());
        // After sorting, unique returns end only if no two requests share a client port, which
        // means each request used its own TCP connection.
        EXPECT_EQ(std::unique(clientPorts.begin(), clientPorts.end()), clientPorts.end());
        EXPECT_EQ(localAddress.ss_family, AF_INET);
        // The client's recorded local address must be IPv4 loopback. The cast reads it as
        // sockaddr_in after the family check.
        EXPECT_EQ(ntohl(((sockaddr_in&)localAddress).sin_addr.s_addr), INADDR_LOOPBACK);
    }
}

// The offer's lines every host of generation 5 or 6 gets before the bitrate.
const char* const kOfferStart =
    "a=x-nv-video[0].clientViewportWd:1920 \r\n"
    "a=x-nv-video[0].clientViewportHt:1080 \r\n"
    "a=x-nv-video[0].maxFPS:60 \r\n"
    "a=x-nv-video[0].packetSize:1392 \r\n"
    "a=x-nv-video[0].rateControlMode:4 \r\n"
    "a=x-nv-video[0].timeoutLengthMs:7000 \r\n"
    "a=x-nv-video[0].framesWithInvalidRefThreshold:0 \r\n";

// Four offer lines share one value. For example, offerBitrate(8000) gives the initial,
// initial-peak, minimum and maximum lines, each ending in ":8000 \r\n".
std::string offerBitrate(int kbps)
{
    std::string value = std::to_string(kbps) + " \r\n";
    return "a=x-nv-video[0].initialBitrateKbps:" + value + "a=x-nv-video[0].initialPeakBitrateKbps:" + value +
           "a=x-nv-vqos[0].bw.minimumBitrateKbps:" + value + "a=x-nv-vqos[0].bw.maximumBitrateKbps:" + value;
}

// From the FEC switch to the H.264 stereo lines of hosts below 7.1.431.
std::string offerMiddle(bool local)
{
    // A local stream gets traffic types 5 and 4, a remote one 0 and 0. Of the profiles here, gen5
    // is remote and uses false.
    return std::string("a=x-nv-vqos[0].fec.enable:1 \r\n"
                       "a=x-nv-vqos[0].videoQualityScoreUpdateTime:5000 \r\n") +
           (local ? "a=x-nv-vqos[0].qosTrafficType:5 \r\na=x-nv-aqos.qosTrafficType:4 \r\n"
                  : "a=x-nv-vqos[0].qosTrafficType:0 \r\na=x-nv-aqos.qosTrafficType:0 \r\n") +
           "a=x-nv-general.useReliableUdp:1 \r\n"
           "a=x-nv-ri.useControlChannel:1 \r\n"
           "a=x-nv-vqos[0].fec.repairPercent:20 \r\n"
           "a=x-nv-vqos[0].drc.enable:0 \r\n"
           "a=x-nv-general.enableRecoveryMode:0 \r\n"
           "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
           "a=x-nv-clientSupportHevc:0 \r\n"
           "a=x-nv-vqos[0].bitStreamFormat:0 \r\n";
}

// The stereo audio lines shared by the reliable-UDP offers.
const char* const kStereoLines =
    "a=x-nv-audio.surround.numChannels:2 \r\n"
    "a=x-nv-audio.surround.channelMask:3 \r\n"
    "a=x-nv-audio.surround.enable:0 \r\n";

// The closing time and media lines; the media line keeps its two trailing spaces.
const char* const kOfferEnd = "t=0 0\r\nm=video 40998  \r\n";

// Hosts of generation 5 to 7 up to patch 403: RTSP over reliable UDP.
std::vector<Profile> reliableUdpProfiles()
{
    // Three profiles, all with reliableUdp set, so their empty urlHost is never sent as a Host
    // header.
    return {
        // Below 15000 Kbps the built target names no host, with "ru" in its
        // scheme.
        {"gfe-7.1.400", "7.1.400.0", [](STREAM_SETTINGS& s) { s.bitrate = 10000; }, {}, 0x1, 14, "",
         "rtspru://0.0.0.0:{PORT}", true, "unicast;X-GS-ClientPort=50000-50001", false, "streamid=control/1/0",
         std::string(kHeader14) + kOfferStart + offerBitrate(8000) + offerMiddle(true) +
             "a=x-nv-video[0].dynamicRangeMode:0 \r\n"
             "a=x-nv-video[0].maxNumReferenceFrames:1 \r\n"
             "a=x-nv-video[0].clientRefreshRateX100:5994 \r\n" +
             kStereoLines +
             "a=x-nv-audio.surround.AudioQuality:0 \r\n"
             "a=x-nv-aqos.packetDuration:5 \r\n"
             "a=x-nv-video[0].encoderCscMode:3 \r\n" +
             kOfferEnd,
         [] {
             EXPECT_EQ(negotiatedVideoFormat, VFMT_H264);
             EXPECT_TRUE(hostSupportsRfi);
             EXPECT_EQ(controlPort, 40999);
             EXPECT_EQ(audioPacketDurationMs, 5);
         },
         true},
        // A session URL without a scheme: the target is built from the
        // address.
        {"gen6", "6.1.0.0", [](STREAM_SETTINGS&) {}, {}, 0x1, 13, "", "rtspru://127.0.0.1:{PORT}", true,
         "unicast;X-GS-ClientPort=50000-50001", false, "streamid=control/1/0",
         std::string("v=0\r\no=android 0 13 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n") + kOfferStart +
             offerBitrate(16000) + offerMiddle(true) + kStereoLines + kOfferEnd,
         [] {
             EXPECT_TRUE(hostSupportsRfi);
             EXPECT_EQ(controlPort, 40999);
             EXPECT_EQ(audioPacketDurationMs, 5);
         },
         true, "127.0.0.1:{PORT}"},
        // The last patch on reliable UDP; a remote stream keeps the session
        // URL as the target.
        {"gen5", "5.0.403.0", [](STREAM_SETTINGS& s) { s.remoteMode = REMOTE_MODE_REMOTE; }, {}, 0x1, 12, "",
         "{URL}", true, " ", false, "streamid=control/1/0",
         std::string("v=0\r\no=android 0 12 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n") + kOfferStart +
             offerBitrate(15500) + offerMiddle(false) + kStereoLines + kOfferEnd,
         [] {
             EXPECT_FALSE(hostSupportsRfi);
             EXPECT_EQ(controlPort, 40999);
         },
         true},
    };
}

TEST(RtspHandshake, EveryReliableUdpHostGeneration)
{
    for (const Profile& p : reliableUdpProfiles()) {
        SCOPED_TRACE(p.name);
        // A new fake host per profile, so its connect and disconnect events belong to this
        // handshake only.
        FakeGameStreamHost host(hostOptions(p));

        std::vector<QJsonObject> seen;
        expectHandshake(p, host, &seen);

        // One connection carries every request and is closed at the end.
        ASSERT_TRUE(host.waitForRtspEvents("disconnect", 1, 5000));
        std::vector<QJsonObject> connects = host.rtspEvents("connect");
        ASSERT_EQ(connects.size(), 1u);
        // The single connection's client port, which every request must share.
        int clientPort = connects[0].value("client_port").toInt();
        for (const QJsonObject& request : seen) {
            EXPECT_EQ(request.value("client_port").toInt(), clientPort);
            // The ANNOUNCE's offer follows its header block in a packet of
            // its own.
            EXPECT_EQ(request.value("packets").toInt(), request.value("command").toString() == "ANNOUNCE" ? 2 : 1);
        }
        // Exactly one close, at the end of the handshake.
        EXPECT_EQ(host.rtspEvents("disconnect").size(), 1u);
    }
}

// One host fault and what the client must do about it.
struct Fault {
    const char* name;
    const char* profile;
    const char* appVersion;
    // Each entry is passed to the host as its own --fault option.
    std::vector<std::string> faults;
    // The expected connectStream result and error code of the RTSP stage: the reply's status for
    // refusals, -1 for transport and parse failures.
    int result;
    size_t requests;                 // how many requests the host saw
    std::vector<std::string> logs;   // lines the failure logs
};

// Unlike hostOptions, no stream ports are passed: these handshakes never get far enough to need
// them.
std::vector<std::string> faultOptions(const Fault& c)
{
    std::vector<std::string> options = {"--profile", c.profile, "--rtsp-key", kKeyHex};
    for (const std::string& fault : c.faults) {
        options.push_back("--fault");
        options.push_back(fault);
    }
    return options;
}

// Each line was logged on its own; {PORT} is the host's RTSP port.
void expectLogged(const std::vector<std::string>& lines, const FakeGameStreamHost& host)
{
    // Each expected line must equal one whole log entry, trailing newline included. The order of
    // the lines is not checked.
    std::vector<std::string> log = recordedLog();
    for (const std::string& expected : lines) {
        std::string line = replaceAll(expected, "{PORT}", std::to_string(host.rtspPort()));
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << "\n" << recordedLogText();
    }
}

// The connection fails in the handshake with the case's result and logs,
// after the host saw the case's number of requests, and undoes the stages
// before the handshake.
void expectFailedHandshake(const Fault& c, const FakeGameStreamHost& host)
{
    // The host's own URL, codec mode 0x1 and sinks with no capabilities: only the fault decides
    // the result.
    int result = connectTo(host, c.appVersion, baseSettings());

    EXPECT_EQ(result, c.result) << recordedLogText();
    // The failure is reported by the RTSP stage, with the case's result as its error.
    EXPECT_EQ(recordedEvents(), stageEventsUpTo(CONNECT_STAGE_RTSP, c.result));
    EXPECT_EQ(recordedUndoSteps(), kUndoAfterFailedHandshake);
    EXPECT_EQ(host.rtspRequests().size(), c.requests);
    expectLogged(c.logs, host);
}

TEST(RtspHandshake, HostFaultsFailTheHandshakeAndUndoEarlierStages)
{
    // The request counts follow expectedRequests. For example, a refused video SETUP is the 4th
    // request (OPTIONS, DESCRIBE, audio SETUP, video SETUP), and a refused PLAY on gfe-7.1.431 is
    // the 7th.
    const std::vector<Fault> cases = {
        {"OPTIONS refused", "gfe-7.1.431", "7.1.431.0", {"rtsp-status:OPTIONS=503"}, 503, 1,
         {"RTSP OPTIONS request failed: 503\n"}},
        {"DESCRIBE not found", "gfe-7.1.431", "7.1.431.0", {"rtsp-status:DESCRIBE=404"}, 404, 2,
         {"RTSP DESCRIBE request failed: 404\n"}},
        {"video SETUP refused", "gfe-7.1.431", "7.1.431.0", {"rtsp-status:SETUP/video=454"}, 454, 4,
         {"RTSP SETUP streamid=video request failed: 454\n"}},
        {"PLAY refused", "gfe-7.1.431", "7.1.431.0", {"rtsp-status:PLAY=500"}, 500, 7, {"RTSP PLAY failed: 500\n"}},
        {"second PLAY of an older host refused", "gfe-7.1.415", "7.1.415.0", {"rtsp-status:PLAY/audio=406"}, 406,
         8, {"RTSP PLAY streamid=audio failed: 406\n"}},
        {"truncated DESCRIBE reply", "gfe-7.1.431", "7.1.431.0", {"rtsp-truncate:DESCRIBE"}, -1, 2,
         {"Failed to parse RTSP response\n", "RTSP DESCRIBE request failed: -1\n"}},
        {"connection closed without reply", "gfe-7.1.431", "7.1.431.0", {"rtsp-close:SETUP/audio"}, -1, 3,
         {"RTSP SETUP streamid=audio request failed: -1\n"}},
        {"endless reply", "gfe-7.1.431", "7.1.431.0", {"rtsp-endless:OPTIONS"}, -1, 1,
         {"RTSP response exceeds 1048576 bytes\n", "RTSP OPTIONS request failed: -1\n"}},
        {"audio SETUP without session", "gfe-7.1.431", "7.1.431.0", {"rtsp-no-session"}, -1, 3,
         {"RTSP SETUP streamid=audio is missing session attribute\n"}},
        {"plain reply to an encrypted request", "extended", "7.1.431.-1", {"rtsp-plain-reply"}, -1, 1,
         {"Rejecting unencrypted RTSP message\n", "RTSP OPTIONS request failed: -1\n"}},
        {"partial encrypted reply", "extended", "7.1.431.-1", {"rtsp-truncate:DESCRIBE"}, -1, 2,
         {"Rejecting partial encrypted RTSP message\n", "RTSP DESCRIBE request failed: -1\n"}},
    };

    for (const Fault& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host per case, so its request count starts from zero.
        FakeGameStreamHost host(faultOptions(c));
        expectFailedHandshake(c, host);
    }
}

TEST(RtspHandshake, ReliableUdpHostFaultsFailTheHandshakeAndUndoEarlierStages)
{
    // One byte over the reply cap. The expected log lines print the cap as 1048576.
    const std::string overCap = "=" + std::to_string(RTSP_MAX_REPLY_BYTES + 1);
    // All of these run over reliable UDP. For example, a refused control SETUP on gen5 is the 5th
    // request, after OPTIONS, DESCRIBE, and the audio and video SETUPs.
    const std::vector<Fault> cases = {
        // The client's transport gives up on the connect before the 10 s
        // wait is over.
        {"no answer to the connect", "gfe-7.1.400", "7.1.400.0", {"rtsp-udp-silent"}, -1, 0,
         {"RTSP: Failed to connect to UDP port {PORT}: error -1\n"}},
        {"host disconnects instead of replying", "gfe-7.1.400", "7.1.400.0", {"rtsp-close:SETUP/audio"}, -1, 3,
         {"Failed to receive RTSP reply: -1\n", "RTSP SETUP streamid=audio request failed: -1\n"}},
        {"video SETUP refused", "gfe-7.1.400", "7.1.400.0", {"rtsp-status:SETUP/video=454"}, 454, 4,
         {"RTSP SETUP streamid=video request failed: 454\n"}},
        {"control SETUP refused", "gen5", "5.0.403.0", {"rtsp-status:SETUP/control=500"}, 500, 5,
         {"RTSP SETUP streamid=control request failed: 500\n"}},
        {"second PLAY refused", "gfe-7.1.400", "7.1.400.0", {"rtsp-status:PLAY/audio=406"}, 406, 8,
         {"RTSP PLAY streamid=audio failed: 406\n"}},
        // A refused DESCRIBE has no payload packet: its status is the result.
        {"DESCRIBE refused", "gfe-7.1.400", "7.1.400.0", {"rtsp-status:DESCRIBE=404"}, 404, 2,
         {"RTSP DESCRIBE request failed: 404\n"}},
        {"truncated reply", "gfe-7.1.400", "7.1.400.0", {"rtsp-truncate:OPTIONS"}, -1, 1,
         {"Failed to parse RTSP response\n", "RTSP OPTIONS request failed: -1\n"}},
        {"reply over the cap", "gfe-7.1.400", "7.1.400.0", {"rtsp-long:OPTIONS" + overCap}, -1, 1,
         {"RTSP response exceeds 1048576 bytes\n", "RTSP OPTIONS request failed: -1\n"}},
        {"DESCRIBE header and payload over the cap together", "gfe-7.1.400", "7.1.400.0",
         {"rtsp-long:DESCRIBE" + overCap}, -1, 2,
         {"RTSP response exceeds 1048576 bytes\n", "RTSP DESCRIBE request failed: -1\n"}},
    };

    for (const Fault& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGameStreamHost host(faultOptions(c));
        expectFailedHandshake(c, host);

        // Only the silent-connect case has the host see no request.
        if (c.requests == 0) {
            // The connect reached the host.
            EXPECT_FALSE(host.rtspEvents("datagram-ignored").empty());
        } else {
            // The one connection ends with the handshake.
            EXPECT_TRUE(host.waitForRtspEvents("disconnect", 1, 5000));
            EXPECT_EQ(host.rtspEvents("connect").size(), 1u);
        }
    }
}

// A reply whose header and payload together come to exactly RTSP_MAX_REPLY_BYTES is accepted, so
// the cap is inclusive.
TEST(RtspHandshake, ReliableUdpReplyOfExactlyTheCapIsRead)
{
    // The DESCRIBE reply's header packet and payload packet together.
    FakeGameStreamHost host(
        {"--profile", "gfe-7.1.400", "--fault", "rtsp-long:DESCRIBE=" + std::to_string(RTSP_MAX_REPLY_BYTES)});

    int result = connectTo(host, "7.1.400.0", baseSettings());

    EXPECT_EQ(result, STAGE_NOT_AVAILABLE) << recordedLogText();
    EXPECT_EQ(recordedEvents(), stageEventsUpTo(CONNECT_STAGE_CONTROL_OPEN, STAGE_NOT_AVAILABLE));
    EXPECT_TRUE(hostSupportsRfi);
    // All 8 requests of a gfe-7.1.400 handshake went through.
    EXPECT_EQ(host.rtspRequests().size(), 8u);
}

// Calls negotiateRtspSession directly after setting by hand the globals the earlier stages would
// set. rtspPort points at the fake host, so every request reaches it whatever the session URL
// names.
TEST(RtspHandshake, HostHeaderAndTargetFollowTheSessionUrl)
{
    // The handshake alone, against the fake host's port, whatever the
    // session URL names.
    FakeGameStreamHost host({"--profile", "gfe-7.1.431"});
    // The target built from the address and the host's port, used when the session URL is not used
    // as the target.
    const std::string built = "rtsp://127.0.0.1:" + std::to_string(host.rtspPort());
    // 67 host characters, one more than the 66 the case name allows.
    const std::string longHost = "rtsp://" + std::string(67, 'h') + ":48010";
    struct Case {
        const char* name;
        std::string rtspTarget;
        bool hasTarget;
        int bitrate;
        int remoteMode;
        int audioLayout;
        int audioCapabilities;
        std::string hostHeader;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"IPv6 host in brackets", "rtsp://[fe80::1]:48010", true, 20000, REMOTE_MODE_LOCAL, AUDIO_LAYOUT_STEREO, 0,
         "[fe80::1]", "rtsp://[fe80::1]:48010"},
        {"host before the port", "rtsp://stream.test:48010/app", true, 20000, REMOTE_MODE_LOCAL,
         AUDIO_LAYOUT_STEREO, 0, "stream.test", "rtsp://stream.test:48010/app"},
        {"no port: the scheme's colon does not end the host", "rtsp://stream.test", true, 20000, REMOTE_MODE_LOCAL,
         AUDIO_LAYOUT_STEREO, 0, "stream.test", "rtsp://stream.test"},
        {"no port, a path", "rtsp://stream.test/app", true, 20000, REMOTE_MODE_LOCAL, AUDIO_LAYOUT_STEREO, 0,
         "stream.test", "rtsp://stream.test/app"},
        {"remote stereo keeps the URL", "rtsp://stream.test:48010", true, 20000, REMOTE_MODE_REMOTE,
         AUDIO_LAYOUT_STEREO, 0, "stream.test", "rtsp://stream.test:48010"},
        {"below 15000 Kbps", "rtsp://stream.test:48010", true, 14999, REMOTE_MODE_LOCAL, AUDIO_LAYOUT_STEREO, 0,
         "0.0.0.0", "rtsp://0.0.0.0:" + std::to_string(host.rtspPort())},
        {"a slow audio decoder", "rtsp://stream.test:48010", true, 20000, REMOTE_MODE_LOCAL, AUDIO_LAYOUT_STEREO,
         AUDIO_CAPABILITY_SLOW_DECODER, "0.0.0.0", "rtsp://0.0.0.0:" + std::to_string(host.rtspPort())},
        {"remote surround", "rtsp://stream.test:48010", true, 20000, REMOTE_MODE_REMOTE, AUDIO_LAYOUT_5_1, 0,
         "0.0.0.0", "rtsp://0.0.0.0:" + std::to_string(host.rtspPort())},
        {"a host part over 66 characters", longHost, true, 20000, REMOTE_MODE_LOCAL, AUDIO_LAYOUT_STEREO, 0,
         "127.0.0.1", built},
        {"no scheme", "127.0.0.1:48010", true, 20000, REMOTE_MODE_LOCAL, AUDIO_LAYOUT_STEREO, 0, "127.0.0.1", built},
        {"no session URL", "", false, 20000, REMOTE_MODE_LOCAL, AUDIO_LAYOUT_STEREO, 0, "127.0.0.1", built},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host is shared across cases, so this case's requests are those from this index on.
        size_t before = host.rtspRequests().size();
        streamSettings = typicalStreamSettings();
        streamSettings.bitrate = c.bitrate;
        streamSettings.remoteMode = c.remoteMode;
        streamSettings.audioLayout = c.audioLayout;
        zeroSinkCallbacks(&audioCallbacks)->capabilities = c.audioCapabilities;
        // The host version parsed here selects the 7-request shape checked below.
        parseAppVersion("7.1.431.0", hostVersionQuad);
        socklen_t length;
        // Only the address is used by this call; the port comes from rtspPort below.
        remoteAddress = addressOf("127.0.0.1", 0, &length);
        remoteAddressLength = length;
        rtspPort = uint16_t(host.rtspPort());
        // Cleared in case an earlier abort left it set.
        connectionInterrupted = false;
        SERVER_INFORMATION server = {"127.0.0.1", "7.1.431.0", nullptr, c.hasTarget ? c.rtspTarget.c_str() : nullptr,
                                     0x1};

        // 0 means the whole handshake succeeded.
        ASSERT_EQ(negotiateRtspSession(&server), 0);

        std::vector<QJsonObject> seen = host.rtspRequests();
        // 7 requests, the shape of a 7.1.431 handshake.
        ASSERT_EQ(seen.size(), before + 7);
        for (size_t i = before; i < seen.size(); i++) {
            // at(2) is the Host header, after CSeq and X-GS-ClientVersion. at throws if a request
            // has fewer headers.
            EXPECT_EQ(headersOf(seen[i]).at(2), (std::pair<std::string, std::string>("Host", c.hostHeader)));
        }
        // Only OPTIONS and DESCRIBE use the session target; the later requests use stream targets.
        EXPECT_EQ(seen[before].value("target").toString().toStdString(), c.target);
        EXPECT_EQ(seen[before + 1].value("target").toString().toStdString(), c.target);
    }
}

// Connects while another thread aborts the attempt as soon as `abortWhen`
// (a bounded wait) holds: the attempt fails in the handshake with -1 and
// undoes the stages before it.
void expectAbortedHandshake(const FakeGameStreamHost& host, const char* appVersion,
                            const std::function<bool()>& abortWhen)
{
    // The thread calls abortConnectAttempt only if `abortWhen` held before its own time ran out.
    // Joining below, before returning, keeps the captured references valid.
    std::thread aborter([&] {
        if (abortWhen()) {
            abortConnectAttempt();
        }
    });

    int result = connectTo(host, appVersion, baseSettings());
    // The abort may land at any point of the attempt, so the result is read only after the thread
    // has ended.
    aborter.join();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(recordedEvents(), stageEventsUpTo(CONNECT_STAGE_RTSP, -1));
    EXPECT_EQ(recordedUndoSteps(), kUndoAfterFailedHandshake);
}

TEST(RtspHandshake, AbortEndsTheReliableUdpWaits)
{
    struct Case {
        const char* name;
        const char* fault;
        // Bounded waits on the host's log that return true once the client is blocked in the
        // waited step.
        std::function<bool(const FakeGameStreamHost&)> abortWhen;   // bounded wait
        size_t requests;
        std::vector<std::string> logs;
    };
    // The connect case aborts once the host has ignored the connect datagram; the reply case
    // aborts once the stalled DESCRIBE has arrived.
    const std::vector<Case> cases = {
        {"connect", "rtsp-udp-silent",
         [](const FakeGameStreamHost& host) { return host.waitForRtspEvents("datagram-ignored", 1, 20000); }, 0,
         {"ENet wait interrupted\n", "RTSP: Failed to connect to UDP port {PORT}: error 10004\n"}},
        {"reply", "rtsp-stall:DESCRIBE",
         [](const FakeGameStreamHost& host) { return host.waitForRtspRequests(2, 20000); }, 2,
         {"ENet wait interrupted\n", "Failed to receive RTSP reply: 10004\n", "RTSP DESCRIBE request failed: -1\n"}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The gfe-7.1.400 profile runs RTSP over reliable UDP, where these waits take place.
        FakeGameStreamHost host({"--profile", "gfe-7.1.400", "--fault", c.fault});

        // The lambda captures the case and the host by reference; both outlive the call.
        expectAbortedHandshake(host, "7.1.400.0", [&] { return c.abortWhen(host); });

        EXPECT_EQ(host.rtspRequests().size(), c.requests);
        expectLogged(c.logs, host);
    }
}

TEST(RtspHandshake, AbortDuringTheHandshakeStopsAtTheNextRequest)
{
    // The DESCRIBE reply is held back by 1000 ms, so the abort falls inside that wait.
    FakeGameStreamHost host({"--profile", "gfe-7.1.431", "--fault", "rtsp-delay:DESCRIBE=1000"});

    // The abort lands while the client waits for the DESCRIBE reply.
    expectAbortedHandshake(host, "7.1.431.0", [&] { return host.waitForRtspRequests(2, 20000); });

    std::vector<QJsonObject> seen = host.rtspRequests();
    // No request follows the DESCRIBE: the abort stops the attempt before the audio SETUP is sent,
    // and that SETUP is the failure logged.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].value("command").toString(), "DESCRIBE");
    expectLogged({"RTSP SETUP streamid=audio request failed: -1\n"}, host);

    // A late end-of-stream report of the aborted attempt reaches nobody.
    listenerCallbacks.streamEnded(-5);
    EXPECT_FALSE(waitForStreamEnded(1, 200));
}

TEST(RtspHandshake, AbortEndsTheRetriesOfARefusedConnection)
{
    // Nothing listens on the session URL's port: the client tries again
    // every 500 ms until the attempt is aborted.
    std::string url = "rtsp://127.0.0.1:" + std::to_string(deadPort("127.0.0.1"));
    SERVER_INFORMATION server = {"127.0.0.1", "7.1.431.0", nullptr, url.c_str(), 0x1};
    STREAM_SETTINGS settings = baseSettings();
    SESSION_EVENT_CALLBACKS listener = recordingListener();
    std::thread aborter([] {
        // Aborts only after at least one refused connect has been logged, so the retry loop is
        // already running.
        if (waitForLogText("connect() failed: 10061", 20000)) {
            abortConnectAttempt();
        }
    });

    // Calls connectStream directly, with no sinks and the control stage not stubbed. The attempt
    // fails in the RTSP stage, before the control stream.
    int result = connectStream(&server, &settings, &listener, nullptr, nullptr, nullptr, 0, nullptr, 0);
    aborter.join();

    // The aborted attempt reports the connection refusal as its result, not -1.
    EXPECT_EQ(result, SOCKERR_CONNREFUSED);
    EXPECT_EQ(recordedEvents(), stageEventsUpTo(CONNECT_STAGE_RTSP, SOCKERR_CONNREFUSED));
}

}
