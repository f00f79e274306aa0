// The SDP offer's rules one by one (bitrate, encryption, product features,
// audio quality, generation attributes), and what the client reads from the
// host's DESCRIBE reply. Whole offers of every host kind, over TCP and over
// reliable UDP, are checked byte for byte against the fake host in
// test_rtsphandshake.cpp.

#include "connectionrecorder.h"
#include "logcapture.h"
#include "nettestutil.h"

#include "core/connection.h"
#include "core/rtsp.h"
#include "core/sdpoffer.h"

#include "goldenoffers.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Resets the connection state the offer reads to a local 7.1.431 host with
// a stereo H.264 stream at 20000 Kbps.
class OfferState : public ::testing::Test {
protected:
    void SetUp() override
    {
        streamSettings = typicalStreamSettings();
        streamSettings.width = 1280;
        streamSettings.height = 720;
        streamSettings.clientRefreshRateX100 = 6000;
        // A build of 0 keeps the host out of the x-ss and x-tw attribute set; tests that want
        // those attributes switch to a build of -1.
        setVersion(7, 1, 431, 0);
        zeroSinkCallbacks(&videoCallbacks);
        zeroSinkCallbacks(&audioCallbacks);
        negotiatedVideoFormat = VFMT_H264;
        negotiatedFeatures = 0;
        hostEncryptionSupported = 0;
        hostEncryptionRequested = 0;
        encryptionEnabled = 0;
        audioEncryptionEnabled = false;
        highQualitySurroundSupported = false;
        socklen_t length;
        // The same text is passed to buildSdpAttributes() in attributes(), so the stored remote
        // address and the host named in the offer agree.
        remoteAddress = addressOf("192.168.1.20", 0, &length);
        remoteAddressLength = length;
        videoPort = 47998;
        rtspPort = 48010;
    }

    // Sets the four-part host version that the offer reads. The build part is what separates the
    // two host kinds these tests compare, 0 against -1.
    static void setVersion(int major, int minor, int patch, int build)
    {
        hostVersionQuad[0] = major;
        hostVersionQuad[1] = minor;
        hostVersionQuad[2] = patch;
        hostVersionQuad[3] = build;
    }

    // The offer's attributes in order, as name and value.
    static std::vector<std::pair<std::string, std::string>> attributes()
    {
        std::vector<std::pair<std::string, std::string>> list;
        // Each call builds a fresh list from the current globals and frees it before returning, so
        // the vector is the only copy the tests see.
        SDP_ATTRIBUTE* head = buildSdpAttributes("192.168.1.20");
        // This is EXPECT and not ASSERT because gtest's fatal assertions need a void function and
        // this one returns the list; a null head just yields an empty list.
        EXPECT_NE(head, nullptr);
        for (SDP_ATTRIBUTE* a = head; a != nullptr; a = a->next) {
            // The value is copied by its stored length, not up to a terminator.
            list.emplace_back(a->name, std::string(a->value, size_t(a->valueLength)));
        }
        freeSdpAttributes(head);
        return list;
    }

    // The value of the last attribute of that name, or "(none)".
    static std::string value(const std::string& name)
    {
        // Scans the whole list and keeps overwriting, so with a repeated name the last occurrence
        // wins; a name never seen gives the marker that cases compare against.
        std::string found = "(none)";
        for (const auto& [key, text] : attributes()) {
            if (key == name) {
                found = text;
            }
        }
        return found;
    }

    // Uses the same last-one-wins rule as value() but builds the list once for all lookups. In the
    // tests, operator[] on a missing key yields an empty string, not "(none)".
    static std::map<std::string, std::string> valueMap()
    {
        std::map<std::string, std::string> map;
        for (const auto& [key, text] : attributes()) {
            map[key] = text;
        }
        return map;
    }
};

TEST_F(OfferState, ReliableUdpGenerationOfferByteForByte)
{
    // A 7.1.400 host (RTSP over reliable UDP) with HEVC at 4000 Kbps and an
    // audio sink that takes any packet duration.
    setVersion(7, 1, 400, 0);
    streamSettings.bitrate = 4000;
    streamSettings.videoFormatMask = VFMT_H264 | VFMT_HEVC;
    streamSettings.colorSpace = 1;
    streamSettings.colorRange = 1;
    negotiatedVideoFormat = VFMT_HEVC;
    audioCallbacks.capabilities = AUDIO_CAPABILITY_ANY_DURATION;
    coretest::LogCapture log;

    int length = 0;
    // The number passed in becomes the session field of the o= line, as the IPv6 test's expected
    // prefix shows with 14.
    char* offer = buildSdpPayload(12, &length);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(std::string(offer, size_t(length)), goldenOffer("gfe-7.1.400-hevc-4000"));
    // The reported length must match strlen, so the payload carries no embedded NUL and ends at
    // its terminator.
    EXPECT_EQ(strlen(offer), size_t(length));
    // An any-duration sink at 4000 Kbps is below 5000, so it gets 10 ms packets, the same rule the
    // audio quality cases trace.
    EXPECT_EQ(audioPacketDurationMs, 10);
    // HEVC on this 7.1.400 host makes the builder drop split encode and log that it did.
    EXPECT_TRUE(log.contains("Disabling split encode for HEVC on older GFE version"));
    free(offer);
}

TEST_F(OfferState, AnIpv6HostIsNamedInBrackets)
{
    socklen_t length;
    // Only the address changes; the o= line takes its host from it and writes an IPv6 host in
    // brackets.
    remoteAddress = addressOf("fe80::1", 0, &length);
    int offerLength = 0;
    char* offer = buildSdpPayload(14, &offerLength);
    ASSERT_NE(offer, nullptr);
    // rfind at position 0 returns 0 only when the text starts with the prefix, so this is a
    // starts-with check.
    EXPECT_EQ(std::string(offer).rfind("v=0\r\no=android 0 14 IN IPv6 [fe80::1]\r\ns=NVIDIA Streaming Client\r\n", 0),
              0u);
    free(offer);
}

TEST_F(OfferState, OfferedBitrate)
{
    struct Case {
        int bitrate;
        int remoteMode;
        const char* offered;
    };
    // The cases fit this rule. Take 80% of the setting, truncated (9 gives 7). For remote streams,
    // subtract 500 once that figure is above 500. Cap the result at 100000. Worked examples: 20000
    // local gives 16000, and remote gives 16000-500=15500. 625 remote gives 500, which is not
    // above 500, so it stays. 630 remote gives 504-500=4. 200000 gives 160000, capped to 100000.
    const Case cases[] = {
        {20000, REMOTE_MODE_LOCAL, "16000"}, {20000, REMOTE_MODE_REMOTE, "15500"},
        {600, REMOTE_MODE_REMOTE, "480"},    {625, REMOTE_MODE_REMOTE, "500"},
        {630, REMOTE_MODE_REMOTE, "4"},      {200000, REMOTE_MODE_REMOTE, "100000"},
        {200000, REMOTE_MODE_LOCAL, "100000"}, {9, REMOTE_MODE_LOCAL, "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitrate) + (c.remoteMode == REMOTE_MODE_REMOTE ? " remote" : " local"));
        streamSettings.bitrate = c.bitrate;
        streamSettings.remoteMode = c.remoteMode;
        auto values = valueMap();
        // All four bitrate fields carry the same figure in every case.
        for (const char* name : {"x-nv-video[0].initialBitrateKbps", "x-nv-video[0].initialPeakBitrateKbps",
                                 "x-nv-vqos[0].bw.minimumBitrateKbps", "x-nv-vqos[0].bw.maximumBitrateKbps"}) {
            EXPECT_EQ(values[name], c.offered) << name;
        }
        // The traffic types switch together: local streams mark video 5 and audio 4, and remote
        // streams mark both 0.
        EXPECT_EQ(values["x-nv-vqos[0].qosTrafficType"], c.remoteMode == REMOTE_MODE_LOCAL ? "5" : "0");
        EXPECT_EQ(values["x-nv-aqos.qosTrafficType"], c.remoteMode == REMOTE_MODE_LOCAL ? "4" : "0");
    }
}

TEST_F(OfferState, EncryptionChoiceOfExtendedProtocolHosts)
{
    struct Case {
        const char* name;
        int supported;
        int requested;
        int clientFlags;
        int enabled;
        const char* featureFlags;
        bool videoLog;
        bool audioLog;
    };
    // The bit values traced through the cases are these. 2 is video: a request of 2 from an
    // opted-out client logs video and enables 3. 4 is audio: a request of 4 logs audio and enables
    // 5. 1 is set whenever the host supports anything. Feature flags 167 and 135 differ by 32, and
    // the test ties that bit to audioEncryptionEnabled.
    const Case cases[] = {
        {"nothing supported", 0, 0, ENCRYPT_AUDIO | ENCRYPT_VIDEO, 0, "167", false, false},
        {"all supported, client opts in", 7, 0, ENCRYPT_AUDIO | ENCRYPT_VIDEO, 7, "167", false, false},
        {"all supported, client opts out", 7, 0, 0, 1, "135", false, false},
        {"audio requested from a client that opted out", 7, 4, 0, 5, "167", false, true},
        {"video requested from a client that opted out", 7, 2, 0, 3, "135", true, false},
        {"requested but unsupported, client opted in", 1, 6, ENCRYPT_AUDIO | ENCRYPT_VIDEO, 1, "167", false, false},
        {"requested but unsupported, client opted out", 0, 6, 0, 6, "167", true, true},
    };
    // Build -1 makes this a host of the kind that gets x-ss-general.encryptionEnabled at all.
    setVersion(7, 1, 431, -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coretest::LogCapture log;
        hostEncryptionSupported = c.supported;
        hostEncryptionRequested = c.requested;
        streamSettings.encryptionFlags = c.clientFlags;
        streamSettings.packetSize = 1392;
        // The builder writes these globals as outputs, so each case clears them first to see only
        // what that case set.
        encryptionEnabled = 0;
        audioEncryptionEnabled = false;
        auto values = valueMap();
        EXPECT_EQ(encryptionEnabled, c.enabled);
        EXPECT_EQ(values["x-ss-general.encryptionEnabled"], std::to_string(c.enabled));
        EXPECT_EQ(values["x-nv-general.featureFlags"], c.featureFlags);
        EXPECT_EQ(audioEncryptionEnabled, std::string(c.featureFlags) == "167");
        // Encrypted video packets leave 32 bytes less for the picture.
        EXPECT_EQ(values["x-nv-video[0].packetSize"], (c.enabled & HOST_ENCRYPTION_VIDEO) ? "1360" : "1392");
        // The override messages appear only when a host request beats a client opt-out, never when
        // the client opted in.
        EXPECT_EQ(log.contains("Enabling video encryption by host request despite client opt-out"), c.videoLog);
        EXPECT_EQ(log.contains("Enabling audio encryption by host request despite client opt-out"), c.audioLog);
    }
}

TEST_F(OfferState, ExtendedProtocolAttributesComeFirstAndOnlyForThoseHosts)
{
    // With the default build of 0, no attribute may carry either extended prefix.
    auto gfe = attributes();
    for (const auto& [name, text] : gfe) {
        EXPECT_EQ(name.rfind("x-ss", 0), std::string::npos) << name;
        EXPECT_EQ(name.rfind("x-tw", 0), std::string::npos) << name;
    }

    setVersion(7, 1, 431, -1);
    auto extended = attributes();
    ASSERT_GE(extended.size(), 5u);
    std::vector<std::string> firstFive;
    for (size_t i = 0; i < 5; i++) {
        firstFive.push_back(extended[i].first + "=" + extended[i].second);
    }
    // These five lead the list in exactly this order, ahead of the x-nv attributes.
    EXPECT_EQ(firstFive, (std::vector<std::string>{"x-tw-general.featureFlags=3", "x-ss-general.encryptionEnabled=0",
                                                   "x-ss-video[0].chromaSamplingType=0", "x-ss-general.kivoVersion=1",
                                                   "x-ss-general.kivoFeatures=0"}));
    // The configured rate is the raw setting, not the 16000 that the video fields offer for a
    // local 20000 stream.
    EXPECT_EQ(value("x-tw-video.configuredBitrateKbps"), "20000");
}

TEST_F(OfferState, ProductFeaturesOffered)
{
    struct Case {
        unsigned int client;
        unsigned int negotiated;
        int format;
        const char* offered;
        const char* chroma;
    };
    // The cases fit this rule: the offered mask is the client's own flags, with 0x80 kept only
    // when the negotiated mask holds it and the format is an HEVC one. 0xEC without 0x80 is 0x6C,
    // which prints as 108, and 0xEC prints as 236. Chroma sampling is 1 for the 4:4:4 formats and
    // 0 otherwise.
    const Case cases[] = {
        {0xEC, 0x6C, VFMT_HEVC, "108", "0"},   // 0x80 not agreed
        {0xEC, 0xEC, VFMT_HEVC, "236", "0"},   // agreed, and HEVC
        {0xEC, 0xEC, VFMT_H264, "108", "0"},   // agreed, but not HEVC
        {0xEC, 0xEC, VFMT_HEVC_444, "236", "1"},
        {0x6C, 0x00, VFMT_H264_444, "108", "1"},
    };
    setVersion(7, 1, 431, -1);
    for (const Case& c : cases) {
        streamSettings.clientFeatureFlags = c.client;
        negotiatedFeatures = c.negotiated;
        negotiatedVideoFormat = c.format;
        EXPECT_EQ(value("x-ss-general.kivoFeatures"), c.offered) << std::hex << c.client << " " << c.negotiated;
        EXPECT_EQ(value("x-ss-video[0].chromaSamplingType"), c.chroma);
    }
}

TEST_F(OfferState, AudioQualityAndPacketDuration)
{
    struct Case {
        const char* name;
        int major;
        int bitrate;
        int layout;
        bool highQualityAnnounced;
        int capabilities;
        const char* quality;
        int duration;
        bool highQuality;
    };
    // Traced from the cases, quality 1 needs all of these: a 5.1 or 7.1 layout, at least 15000
    // Kbps, a host that announced high-quality surround, and no slow-decoder flag. Packets last 10
    // ms for a slow decoder or for an any-duration sink under 5000 Kbps, and 5 ms otherwise.
    // Generation 6 hosts get neither attribute, while the duration and high-quality globals still
    // read 5 and false.
    const Case cases[] = {
        {"5.1 at 15000 with a high-quality layout", 7, 15000, AUDIO_LAYOUT_5_1, true, 0, "1", 5, true},
        {"the same with a slow decoder", 7, 15000, AUDIO_LAYOUT_5_1, true, AUDIO_CAPABILITY_SLOW_DECODER, "0", 10,
         false},
        {"below 15000", 7, 14999, AUDIO_LAYOUT_5_1, true, 0, "0", 5, false},
        {"no high-quality layout announced", 7, 20000, AUDIO_LAYOUT_7_1, false, 0, "0", 5, false},
        {"stereo", 7, 20000, AUDIO_LAYOUT_STEREO, true, 0, "0", 5, false},
        {"any duration below 5000", 7, 4999, AUDIO_LAYOUT_STEREO, false, AUDIO_CAPABILITY_ANY_DURATION, "0", 10,
         false},
        {"any duration at 5000", 7, 5000, AUDIO_LAYOUT_STEREO, false, AUDIO_CAPABILITY_ANY_DURATION, "0", 5, false},
        {"generation 6", 6, 20000, AUDIO_LAYOUT_5_1, true, AUDIO_CAPABILITY_SLOW_DECODER, "(none)", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the major number matters to these rules; the other parts are zeroed.
        setVersion(c.major, 0, 0, 0);
        streamSettings.bitrate = c.bitrate;
        streamSettings.audioLayout = c.layout;
        highQualitySurroundSupported = c.highQualityAnnounced;
        audioCallbacks.capabilities = c.capabilities;
        auto values = valueMap();
        // count() comes first because operator[] would turn a missing attribute into an empty
        // string and hide the difference.
        EXPECT_EQ(values.count("x-nv-audio.surround.AudioQuality") ? values["x-nv-audio.surround.AudioQuality"]
                                                                   : "(none)",
                  c.quality);
        EXPECT_EQ(audioPacketDurationMs, c.duration);
        EXPECT_EQ(highQualitySurroundEnabled, c.highQuality);
        if (c.major >= 7) {
            EXPECT_EQ(values["x-nv-aqos.packetDuration"], std::to_string(c.duration));
        } else {
            EXPECT_EQ(values.count("x-nv-aqos.packetDuration"), 0u);
        }
    }
}

TEST_F(OfferState, VideoAttributesOfGeneration7)
{
    struct Case {
        int format;
        int capabilities;
        const char* bitStream;
        const char* hevc;
        const char* dynamicRange;
        const char* referenceFrames;
        const char* slices;
    };
    // From the cases: the bit-stream format is 0 for H.264, 1 for HEVC and 2 for AV1, and AV1
    // drops the HEVC support attribute. 10-bit formats set dynamic range 1. Reference frames drop
    // to 0 only when the decoder's RFI bit matches the codec, so H.264 with the HEVC bit keeps 1.
    // Slices come from the capability bits at 24 and up (3 << 24 gives 3), and are 1 when those
    // bits are 0.
    const Case cases[] = {
        {VFMT_H264, 0, "0", "0", "0", "1", "1"},
        {VFMT_H264, CAPABILITY_RFI_H264 | (3 << 24), "0", "0", "0", "0", "3"},
        {VFMT_H264, CAPABILITY_RFI_HEVC, "0", "0", "0", "1", "1"},
        {VFMT_HEVC_10BIT, CAPABILITY_RFI_HEVC, "1", "1", "1", "0", "1"},
        {VFMT_AV1_10BIT, CAPABILITY_RFI_AV1, "2", "(none)", "1", "0", "1"},
        {VFMT_AV1, CAPABILITY_RFI_HEVC, "2", "(none)", "0", "1", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " caps " + std::to_string(c.capabilities));
        negotiatedVideoFormat = c.format;
        videoCallbacks.capabilities = c.capabilities;
        auto values = valueMap();
        EXPECT_EQ(values["x-nv-vqos[0].bitStreamFormat"], c.bitStream);
        EXPECT_EQ(values.count("x-nv-clientSupportHevc") ? values["x-nv-clientSupportHevc"] : "(none)", c.hevc);
        EXPECT_EQ(values["x-nv-video[0].dynamicRangeMode"], c.dynamicRange);
        EXPECT_EQ(values["x-nv-video[0].maxNumReferenceFrames"], c.referenceFrames);
        EXPECT_EQ(values["x-nv-video[0].videoEncoderSlicesPerFrame"], c.slices);
    }
}

TEST_F(OfferState, OverlongAttributeNamesAreRefused)
{
    SDP_ATTRIBUTE* list = nullptr;
    // A name of exactly SDP_ATTRIBUTE_NAME_MAX characters is the longest accepted. One more
    // character is refused with -1 and adds nothing, so the list keeps its single entry.
    std::string longest(SDP_ATTRIBUTE_NAME_MAX, 'n');
    EXPECT_EQ(appendSdpAttribute(&list, longest.c_str(), "1", 1), 0);
    EXPECT_EQ(appendSdpAttribute(&list, (longest + "n").c_str(), "1", 1), -1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    freeSdpAttributes(list);
}

// What the client reads from a DESCRIBE reply.
class DescribeReply : public OfferState {};

TEST_F(DescribeReply, VideoFormatChoice)
{
    // The fmtp line with sprop-parameter-sets marks the host as offering HEVC, and the rtpmap line
    // for payload 98 marks AV1; cases use either, both or neither.
    const char* hevc = "a=fmtp:96 sprop-parameter-sets=AAAAAUAMAf\r\n";
    const char* av1 = "a=rtpmap:98 AV1/90000\r\n";
    const std::string both = std::string(hevc) + av1;
    struct Case {
        const char* name;
        std::string payload;
        int mask;
        int hostCodecs;
        int expected;
    };
    // Every client format bit is set, so only the host's codec bits decide the variant.
    const int all = 0xFFFF;
    const int allHost = HOST_CODEC_HEVC_10BIT | HOST_CODEC_AV1_10BIT | HOST_CODEC_H264_444 | HOST_CODEC_HEVC_444 |
                        HOST_CODEC_HEVC_444_10BIT | HOST_CODEC_AV1_444 | HOST_CODEC_AV1_444_10BIT;
    // Traced from the cases: AV1 is chosen over HEVC, and HEVC over H.264, whenever the client
    // mask allows it. Each 10-bit or 4:4:4 variant needs its bit in both the client mask and the
    // host's codec bits. The AV1 cases show the order within a codec: 4:4:4 10-bit first, then
    // 10-bit, then 4:4:4, then the plain format. For example, a host with AV1 10-bit and AV1 4:4:4
    // but no AV1 4:4:4 10-bit gives AV1 10-bit.
    const std::vector<Case> cases = {
        {"AV1 first when both are offered", both, all, 0x1, VFMT_AV1},
        {"AV1 4:4:4 10-bit when host and client allow it", both, all, allHost, VFMT_AV1_444_10BIT},
        {"AV1 10-bit", both, all, HOST_CODEC_AV1_10BIT | HOST_CODEC_AV1_444, VFMT_AV1_10BIT},
        {"AV1 4:4:4", both, VFMT_AV1 | VFMT_AV1_444 | VFMT_AV1_10BIT, HOST_CODEC_AV1_444, VFMT_AV1_444},
        {"HEVC when the client has no AV1", both, VFMT_H264 | VFMT_HEVC, allHost, VFMT_HEVC},
        {"HEVC 4:4:4 10-bit", hevc, all, allHost, VFMT_HEVC_444_10BIT},
        {"HEVC 10-bit", hevc, all, HOST_CODEC_HEVC_10BIT, VFMT_HEVC_10BIT},
        {"HEVC 4:4:4", hevc, VFMT_HEVC | VFMT_HEVC_444, allHost, VFMT_HEVC_444},
        {"H.264 when the host offers neither", "a=rtpmap:96 H264/90000\r\n", all, allHost, VFMT_H264_444},
        {"H.264 when the client decodes only that", both, VFMT_H264, allHost, VFMT_H264},
        {"H.264 4:4:4 needs the host", "", VFMT_H264 | VFMT_H264_444, 0x1, VFMT_H264},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        streamSettings.videoFormatMask = c.mask;
        // Parsing writes negotiatedVideoFormat as its output; the client mask is read from the
        // stream settings set just above.
        ASSERT_EQ(parseDescribePayload(c.payload.c_str(), c.hostCodecs), 0);
        EXPECT_EQ(negotiatedVideoFormat, c.expected);
    }
}

TEST_F(DescribeReply, HostBitsAndProductFeatures)
{
    coretest::LogCapture log;
    streamSettings.clientFeatureFlags = 0x6C;
    ASSERT_EQ(parseDescribePayload("a=x-ss-general.featureFlags:0x3\r\n"
                                   "a=x-ss-general.encryptionSupported:010\r\n"
                                   "a=x-ss-general.encryptionRequested:2\r\n"
                                   "a=x-ss-general.kivoFeatures:124\r\n"
                                   "a=x-nv-video[0].refPicInvalidation:1\r\n",
                                   0x1),
              0);
    // Numbers are read with their base prefix: 0x3 as hex and 010 as octal.
    EXPECT_EQ(hostFeatureFlags, 3);
    EXPECT_EQ(hostEncryptionSupported, 8);   // a leading zero reads as octal
    EXPECT_EQ(hostEncryptionRequested, 2);
    // The negotiated mask is the host's 124 (0x7c) ANDed with the client's 0x6c, which gives 0x6c.
    EXPECT_EQ(negotiatedFeatures, 0x6Cu);
    EXPECT_TRUE(hostSupportsRfi);
    EXPECT_TRUE(log.contains("KiVo: Negotiated features = 0x6c (server=0x7c, client=0x6c)"));
    EXPECT_FALSE(log.contains("Reference frame invalidation is not supported"));

    // Planted values show what a second parse resets. Host flags and encryption go back to 0,
    // while the negotiated mask stays unless the host sends its own.
    negotiatedFeatures = 0x55;
    encryptionEnabled = 7;
    ASSERT_EQ(parseDescribePayload("a=x-ss-general.featureFlags\r\n", 0x1), 0);
    EXPECT_EQ(hostFeatureFlags, 0);   // no ':' after the key
    EXPECT_EQ(negotiatedFeatures, 0x55u) << "left alone without the host's mask";
    EXPECT_EQ(encryptionEnabled, 0);
    // Without the refPicInvalidation line, the host is taken to lack RFI and the log says so.
    EXPECT_FALSE(hostSupportsRfi);
    EXPECT_TRUE(log.contains("Reference frame invalidation is not supported by this host\n"));
}

TEST_F(DescribeReply, OpusLayouts)
{
    // Each line starts with its channel count, 6 or 8. The first line of a count is the normal
    // layout and the second is the high-quality one, as the normal-only and bad high-quality cases
    // show.
    const char* surround = "a=fmtp:97 surround-params=642014523\r\n"
                           "a=fmtp:97 surround-params=660012345\r\n"
                           "a=fmtp:97 surround-params=85301456723\r\n"
                           "a=fmtp:97 surround-params=88001234567\r\n";
    struct Case {
        const char* name;
        int layout;
        std::string payload;
        int result;
        std::vector<int> normal;   // channels, streams, coupled, mapping...
        bool highQuality;
        std::vector<int> high;
    };
    // Error codes trace the failing part: -1 for the stream count, -2 for the coupled count, -3
    // for a mapping digit, and -4 for a layout with no parameters and no default (7.1). The
    // expected normal mappings differ from the digit order in the text (014523 against
    // 0,1,4,3,5,2), while the high-quality ones follow their digits.
    const std::vector<Case> cases = {
        {"stereo needs no parameters", AUDIO_LAYOUT_STEREO, "", 0, {2, 1, 1, 0, 1}, false, {}},
        {"5.1 with both layouts", AUDIO_LAYOUT_5_1, surround, 0, {6, 4, 2, 0, 1, 4, 3, 5, 2}, true,
         {6, 6, 0, 0, 1, 2, 3, 4, 5}},
        {"7.1 with both layouts", AUDIO_LAYOUT_7_1, surround, 0, {8, 5, 3, 0, 1, 4, 3, 5, 6, 7, 2}, true,
         {8, 8, 0, 0, 1, 2, 3, 4, 5, 6, 7}},
        {"5.1 with the normal layout only", AUDIO_LAYOUT_5_1, "a=fmtp:97 surround-params=642014523\r\n", 0,
         {6, 4, 2, 0, 1, 4, 3, 5, 2}, false, {}},
        {"5.1 without parameters takes the default", AUDIO_LAYOUT_5_1, "", 0, {6, 4, 2, 0, 4, 1, 5, 2, 3}, false,
         {}},
        {"7.1 without parameters fails", AUDIO_LAYOUT_7_1, "a=fmtp:97 surround-params=642014523\r\n", -4, {}, false,
         {}},
        {"a letter among the mapping digits", AUDIO_LAYOUT_5_1, "a=fmtp:97 surround-params=6420145x3\r\n", -3, {},
         false, {}},
        {"a bad coupled stream count", AUDIO_LAYOUT_5_1, "a=fmtp:97 surround-params=64x014523\r\n", -2, {}, false,
         {}},
        {"a bad stream count", AUDIO_LAYOUT_5_1, "a=fmtp:97 surround-params=6 2014523\r\n", -1, {}, false, {}},
        {"a bad high-quality layout", AUDIO_LAYOUT_5_1,
         "a=fmtp:97 surround-params=642014523\r\na=fmtp:97 surround-params=6600123\r\n", -3, {}, false, {}},
    };
    // Flattens a layout into its counts followed by one mapping entry per channel, the shape of
    // the expected vectors.
    auto flat = [](const OPUS_STREAM_LAYOUT& l) {
        std::vector<int> v = {l.channelCount, l.streams, l.coupledStreams};
        v.insert(v.end(), l.mapping, l.mapping + l.channelCount);
        return v;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coretest::LogCapture log;
        streamSettings.audioLayout = c.layout;
        // This is set true before every parse, so each case shows whether parsing keeps it or
        // clears it.
        highQualitySurroundSupported = true;
        ASSERT_EQ(parseDescribePayload(c.payload.c_str(), 0x1), c.result) << log.joined();
        if (c.result != 0) {
            continue;
        }
        EXPECT_EQ(normalOpusLayout.sampleRate, 48000);
        EXPECT_EQ(flat(normalOpusLayout), c.normal);
        EXPECT_EQ(highQualitySurroundSupported, c.highQuality);
        if (c.highQuality) {
            EXPECT_EQ(flat(highQualityOpusLayout), c.high);
        }
        // Only 5.1 with no parameters at all falls back to the default and logs it; stereo stays
        // silent.
        EXPECT_EQ(log.contains("No surround parameters found for channel count: 6"), c.payload.empty() &&
                                                                                         c.layout == AUDIO_LAYOUT_5_1);
    }
}

TEST(OpusParameters, SingleDigitsAndTheirErrors)
{
    struct Case {
        const char* text;
        int channels;
        int result;
        const char* log;
    };
    // Here the channel count is an argument and the text starts at the stream count. Position 0 is
    // the stream count, position 1 the coupled count, then one mapping digit per channel. An error
    // names the mapping index, so 4201z523 fails at index 2, the z. A channel count of 9 is
    // refused before any digit is read.
    const Case cases[] = {
        {"21101", 2, 0, nullptr},
        {"x1101", 2, -1, "Invalid stream count: x\n"},
        {"2y101", 2, -2, "Invalid coupled stream count: y\n"},
        {"211", 2, -3, "Invalid mapping value at 1: "},   // the missing digit prints as nothing
        {"4201z523", 6, -3, "Invalid mapping value at 2: z\n"},
        {"900000000000", 9, -1, "Invalid channel count: 9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        coretest::LogCapture log;
        OPUS_STREAM_LAYOUT layout;
        memset(&layout, 0, sizeof(layout));
        EXPECT_EQ(parseOpusSurroundParams(c.text, c.channels, &layout), c.result);
        // The log must hold exactly the one message, or nothing on success.
        EXPECT_EQ(log.joined(), c.log ? c.log : "");
    }
}

}
