// The offered video formats per codec, HDR and 4:4:4 choice and host mask,
// the launch checks' warnings and refusals, and the core settings record.

#include "settings/streamingpreferences.h"
#include "streaming/sessionformats.h"
#include "streaming/video/decoder.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <map>

using namespace SessionFormats;

namespace {

// A decoder probe from a table of (format -> result); anything else: none.
DecodeProbe probeTable(std::map<int, int> results, std::vector<std::pair<int, int>>* calls = nullptr)
{
    // `results` is captured by value, so the probe outlives the map it was built from. The
    // selection is only recorded, and `calls`, when given, must outlive the probe.
    return [results, calls](int selection, int format) {
        if (calls != nullptr) {
            calls->emplace_back(selection, format);
        }
        const auto found = results.find(format);
        // A format missing from the table answers `kProbeNone`, as on a PC with no decoder for it.
        return found == results.end() ? kProbeNone : found->second;
    };
}

// Absolute mouse is turned off so its warning stays out of the first launch test's expected lists;
// the second launch test turns it on.
void configure(StreamingPreferences& prefs, int codec, bool hdr, bool yuv444, int decoder = VDS_AUTO)
{
    prefs.videoCodecConfig = StreamingPreferences::VideoCodecConfig(codec);
    prefs.enableHdr = hdr;
    prefs.enableYUV444 = yuv444;
    prefs.videoDecoderSelection = StreamingPreferences::VideoDecoderSelection(decoder);
    prefs.absoluteMouseMode = false;
}

}

// Moving the AV1 group to the end keeps the order inside both groups. Removing the 10-bit and
// 4:4:4 masks then leaves one plain format per codec, still in that order.
TEST(SessionFormatsTest, ListOperationsKeepRelativeOrder)
{
    QList<int> formats = fullFormatList();
    moveFormatsToEnd(formats, VFMT_MASK_AV1);
    EXPECT_EQ(formats, (QList<int>{VFMT_HEVC_444_10BIT, VFMT_HEVC_10BIT, VFMT_HEVC_444, VFMT_HEVC, VFMT_H264_444,
                                   VFMT_H264, VFMT_AV1_444_10BIT, VFMT_AV1_10BIT, VFMT_AV1_444, VFMT_AV1}));
    removeFormats(formats, VFMT_MASK_10BIT | VFMT_MASK_YUV444);
    EXPECT_EQ(formats, (QList<int>{VFMT_HEVC, VFMT_H264, VFMT_AV1}));
}

TEST(SessionFormatsTest, HostMaskAllowsOnlyListedFormats)
{
    struct Case {
        int hostModes;
        QList<int> formats;
        int expected;
    };
    // The result is the formats both in the list and allowed by the host. A host allowing
    // everything still yields only the one listed H.264, and a host bit without a matching listed
    // format yields 0.
    const Case cases[] = {
        {0x1, fullFormatList(), VFMT_H264},
        {0x1 | 0x100 | 0x200, fullFormatList(), VFMT_H264 | VFMT_HEVC | VFMT_HEVC_10BIT},
        {0x10000 | 0x400000, fullFormatList(), VFMT_AV1 | VFMT_AV1_444_10BIT},
        {0x7FFFFF, {VFMT_H264}, VFMT_H264},
        {0x100, {VFMT_H264}, 0},
        {0x40000 | 0x80000 | 0x100000 | 0x200000, fullFormatList(),
         VFMT_H264_444 | VFMT_HEVC_444 | VFMT_HEVC_444_10BIT | VFMT_AV1_444},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(supportedVideoFormatMask(c.formats, c.hostModes), c.expected) << std::hex << c.hostModes;
    }
}

TEST(SessionFormatsTest, OrderPerCodecHdrAndChroma)
{
    struct Case {
        const char* what;
        int codec;
        bool hdr;
        bool yuv444;
        std::map<int, int> probes;
        QList<int> expected;
    };
    // With automatic selection, a hardware HEVC probe puts HEVC ahead of H.264, while software
    // HEVC puts H.264 first; AV1 ends both. HDR leads with 10-bit formats, and when only AV1
    // 10-bit decodes, HEVC 10-bit is dropped and the AV1 group leads. Forced codecs need no probe
    // answers, and a forced AV1 list carries HEVC after it.
    const Case cases[] = {
        {"auto, hardware HEVC", StreamingPreferences::VCC_AUTO, false, false, {{VFMT_HEVC, kProbeHardware}},
         {VFMT_HEVC, VFMT_H264, VFMT_AV1}},
        {"auto, software HEVC", StreamingPreferences::VCC_AUTO, false, false, {{VFMT_HEVC, kProbeSoftware}},
         {VFMT_H264, VFMT_HEVC, VFMT_AV1}},
        {"auto HDR, hardware HEVC 10-bit", StreamingPreferences::VCC_AUTO, true, false,
         {{VFMT_HEVC_10BIT, kProbeHardware}},
         {VFMT_HEVC_10BIT, VFMT_AV1_10BIT, VFMT_HEVC, VFMT_H264, VFMT_AV1}},
        {"auto HDR, AV1 10-bit only", StreamingPreferences::VCC_AUTO, true, false,
         {{VFMT_AV1_10BIT, kProbeHardware}},
         {VFMT_AV1_10BIT, VFMT_AV1, VFMT_H264, VFMT_HEVC}},
        {"auto 4:4:4, hardware HEVC 4:4:4", StreamingPreferences::VCC_AUTO, false, true,
         {{VFMT_HEVC_444, kProbeHardware}},
         {VFMT_HEVC_444, VFMT_H264_444, VFMT_AV1_444, VFMT_HEVC, VFMT_H264, VFMT_AV1}},
        {"force H.264", StreamingPreferences::VCC_FORCE_H264, false, false, {}, {VFMT_H264}},
        {"force H.264 with 4:4:4", StreamingPreferences::VCC_FORCE_H264, false, true, {},
         {VFMT_H264_444, VFMT_H264}},
        {"force HEVC", StreamingPreferences::VCC_FORCE_HEVC, false, false, {}, {VFMT_HEVC}},
        {"force HEVC with HDR", StreamingPreferences::VCC_FORCE_HEVC, true, false, {}, {VFMT_HEVC_10BIT, VFMT_HEVC}},
        {"force AV1", StreamingPreferences::VCC_FORCE_AV1, false, false, {}, {VFMT_AV1, VFMT_HEVC}},
    };
    for (const Case& c : cases) {
        StreamingPreferences prefs;
        configure(prefs, c.codec, c.hdr, c.yuv444);
        EXPECT_EQ(orderedFormatList(prefs, probeTable(c.probes)), c.expected) << c.what;
    }
}

namespace {

// `expectedFormats` is only compared when the case passes. The warnings are compared as a list, so
// their order counts.
struct LaunchCase {
    const char* what;
    int codec;
    bool hdr;
    bool yuv444;
    int decoder;
    int hostModes;
    int maxLuma;
    std::map<int, int> probes;
    QList<int> formats;
    bool passes;
    QList<int> expectedFormats;
    QStringList expectedWarnings;
    QString expectedError;
};

}

TEST(SessionFormatsTest, LaunchChecksWarnTrimAndRefuse)
{
    // The host bits the mask test maps to H.264, HEVC and HEVC 10-bit.
    const int allHevc = 0x1 | 0x100 | 0x200;
    // In the first case the host mask drops AV1, leaving HEVC with one warning. In "an emptied
    // list" the host removes the only format, and the check refills the list with H.264 rather
    // than refusing. The two forced-hardware cases refuse with an error and no warnings.
    const LaunchCase cases[] = {
        {"force AV1 on a host without AV1 streams HEVC", StreamingPreferences::VCC_FORCE_AV1, false, false, VDS_AUTO,
         allHevc, 8294400, {{VFMT_HEVC, kProbeHardware}, {VFMT_H264, kProbeHardware}}, {VFMT_AV1, VFMT_HEVC}, true,
         {VFMT_HEVC}, {"Your host software or GPU doesn't support encoding AV1."}, {}},
        {"force AV1 without a GPU decoder", StreamingPreferences::VCC_FORCE_AV1, false, false, VDS_AUTO,
         0x1 | 0x100 | 0x10000, 8294400,
         {{VFMT_AV1, kProbeSoftware}, {VFMT_HEVC, kProbeHardware}}, {VFMT_AV1, VFMT_HEVC}, true,
         {VFMT_AV1, VFMT_HEVC},
         {"Using software decoding due to your selection to force AV1 without GPU support. This may cause poor "
          "streaming performance."},
         {}},
        {"force H.264 with HDR", StreamingPreferences::VCC_FORCE_H264, true, false, VDS_AUTO, allHevc, 8294400,
         {{VFMT_H264, kProbeHardware}}, {VFMT_H264}, true, {VFMT_H264},
         {"HDR is not supported using the H.264 codec."}, {}},
        {"HEVC on a host without HEVC", StreamingPreferences::VCC_FORCE_HEVC, false, false, VDS_AUTO, 0x1, 0,
         {{VFMT_H264, kProbeHardware}}, {VFMT_HEVC, VFMT_H264}, true, {VFMT_H264},
         {"Your host PC doesn't support encoding HEVC."}, {}},
        {"HDR on a host without 10-bit", StreamingPreferences::VCC_AUTO, true, false, VDS_AUTO, 0x1 | 0x100, 8294400,
         {{VFMT_HEVC_10BIT, kProbeHardware}, {VFMT_H264, kProbeHardware}},
         {VFMT_HEVC_10BIT, VFMT_HEVC, VFMT_H264}, true, {VFMT_HEVC, VFMT_H264},
         {"Your host PC doesn't support HDR streaming."}, {}},
        {"4:4:4 on a host without 4:4:4", StreamingPreferences::VCC_AUTO, false, true, VDS_AUTO, allHevc, 8294400,
         {{VFMT_HEVC_444, kProbeHardware}, {VFMT_H264, kProbeHardware}},
         {VFMT_HEVC_444, VFMT_H264_444, VFMT_HEVC, VFMT_H264}, true, {VFMT_HEVC, VFMT_H264},
         {"Your host PC doesn't support YUV 4:4:4 streaming."}, {}},
        {"4:4:4 decoded in software", StreamingPreferences::VCC_AUTO, false, true, VDS_AUTO, allHevc | 0x80000,
         8294400, {{VFMT_HEVC_444, kProbeSoftware}, {VFMT_H264, kProbeHardware}},
         {VFMT_HEVC_444, VFMT_HEVC, VFMT_H264}, true, {VFMT_HEVC_444, VFMT_HEVC, VFMT_H264},
         {"Using software decoding due to your selection to force YUV 4:4:4 without GPU support. This may cause "
          "poor streaming performance."},
         {}},
        {"forced hardware that is missing", StreamingPreferences::VCC_FORCE_HEVC, false, false, VDS_FORCE_HARDWARE,
         allHevc, 8294400, {}, {VFMT_HEVC}, false, {VFMT_HEVC}, {},
         "Your codec selection and force hardware decoding setting are not compatible. This PC's GPU lacks support "
         "for decoding your chosen codec."},
        {"forced hardware, automatic codec", StreamingPreferences::VCC_AUTO, false, false, VDS_FORCE_HARDWARE, 0x1, 0,
         {}, {VFMT_H264}, false, {VFMT_H264}, {},
         "Your selection to force hardware decoding cannot be satisfied due to missing hardware decoding support on "
         "this PC's GPU."},
        {"an emptied list streams H.264", StreamingPreferences::VCC_FORCE_HEVC, false, false, VDS_AUTO, 0x1, 0,
         {{VFMT_H264, kProbeHardware}}, {VFMT_HEVC}, true, {VFMT_H264},
         {"Your host PC doesn't support encoding HEVC."}, {}},
        {"software H.264 only", StreamingPreferences::VCC_FORCE_H264, false, false, VDS_AUTO, 0x1, 0,
         {{VFMT_H264, kProbeSoftware}}, {VFMT_H264}, true, {VFMT_H264},
         {"Using software decoding due to your selection to force H.264 without GPU support. This may cause poor "
          "streaming performance."},
         {}},
    };
    // Fresh preferences per case, so no case sees another's settings.
    for (const LaunchCase& c : cases) {
        StreamingPreferences prefs;
        configure(prefs, c.codec, c.hdr, c.yuv444, c.decoder);
        LaunchInputs in;
        in.prefs = &prefs;
        in.host.name = QStringLiteral("desk");
        in.host.codecModes = c.hostModes;
        in.host.maxLumaPixelsHevc = c.maxLuma;
        // A host version at 3.x keeps the 4K version rule from applying; the second test lowers
        // it.
        in.host.gfeVersion = QStringLiteral("3.23.0.74");
        in.probe = probeTable(c.probes);
        QList<int> formats = c.formats;
        // Width, height and audio are read and may be rewritten by the check. At 1080p stereo with
        // no `canOpenAudio` set, none of these cases expects a change.
        int width = 1920, height = 1080, audio = AUDIO_LAYOUT_STEREO;
        // `formats` is trimmed in place, which is what `expectedFormats` checks.
        const LaunchCheck check = checkLaunchPreconditions(in, formats, width, height, audio);
        EXPECT_EQ(check.passed, c.passes) << c.what;
        if (c.passes) {
            EXPECT_EQ(formats, c.expectedFormats) << c.what;
        }
        EXPECT_EQ(check.warnings, c.expectedWarnings) << c.what;
        EXPECT_EQ(check.error, c.expectedError) << c.what;
    }
}

// The warnings come in a fixed order: mouse, host version for 4K, surround, gamepad. The 2.11 host
// lowers 3840x2160 to 1920x1080.
TEST(SessionFormatsTest, LaunchChecksOfHostVersionAudioGamepadsAndMouse)
{
    StreamingPreferences prefs;
        configure(prefs, StreamingPreferences::VCC_FORCE_H264, false, false, VDS_AUTO);
    prefs.absoluteMouseMode = true;
    LaunchInputs in;
    in.prefs = &prefs;
    in.host.name = QStringLiteral("desk");
    in.host.codecModes = 0x1;
    in.host.gfeVersion = QStringLiteral("2.11");
    in.probe = probeTable({{VFMT_H264, kProbeHardware}});
    in.unmappedControllers = QStringLiteral("pad");
    std::vector<int> opened;
    // Records each layout asked for; only stereo opens.
    in.canOpenAudio = [&opened](int layout) {
        opened.push_back(layout);
        return layout == AUDIO_LAYOUT_STEREO;
    };
    QList<int> formats{VFMT_H264};
    int width = 3840, height = 2160, audio = AUDIO_LAYOUT_7_1;
    LaunchCheck check = checkLaunchPreconditions(in, formats, width, height, audio);
    EXPECT_TRUE(check.passed);
    EXPECT_EQ(check.warnings,
              (QStringList{"Your selection to enable remote desktop mouse mode may cause problems in games.",
                           "GeForce Experience 3.0 or higher is required for 4K streaming.",
                           "Your selected surround sound setting is not supported by the current audio device.",
                           "An attached gamepad has no mapping and won't be usable. Visit the KiVo help to resolve "
                           "this."}));
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    EXPECT_EQ(audio, AUDIO_LAYOUT_STEREO);
    // 7.1 is tried first and fails, then stereo opens, so the audio layout falls back to stereo.
    EXPECT_EQ(opened, (std::vector<int>{AUDIO_LAYOUT_7_1, AUDIO_LAYOUT_STEREO}));

    // A device that opens nothing keeps the layout and warns differently;
    // an app-collector game gets no mouse warning.
    in.canOpenAudio = [](int) { return false; };
    // The collector-game flag suppresses the mouse warning even though absolute mouse is still on.
    // Width and height carry over as 1920x1080 from the first call, so no 4K warning appears.
    in.appIsCollectorGame = true;
    in.unmappedControllers.clear();
    audio = AUDIO_LAYOUT_5_1;
    check = checkLaunchPreconditions(in, formats, width, height, audio);
    EXPECT_EQ(check.warnings,
              (QStringList{"Failed to open audio device. Audio will be unavailable during this session."}));
    // When no layout opens, the requested 5.1 is kept and only the device warning is given.
    EXPECT_EQ(audio, AUDIO_LAYOUT_5_1);

    // An unsupported host version refuses at once.
    in.host.serverSupported = false;
    // Refused even with the other inputs unchanged. The error names the host twice.
    check = checkLaunchPreconditions(in, formats, width, height, audio);
    EXPECT_FALSE(check.passed);
    EXPECT_EQ(check.error, QStringLiteral("The version of GeForce Experience on desk is not supported by this build "
                                          "of KiVo. You must update KiVo to stream from desk."));
}

TEST(SessionFormatsTest, CoreSettingsRecord)
{
    struct Case {
        bool hardwareAes;
        int cpus;
        bool absoluteMouse;
        int expectedEncryption;
        unsigned int expectedFeatures;
    };
    // From the cases: hardware AES with 8 CPUs gives -1, and 2 CPUs or no hardware AES gives
    // audio-only encryption. Absolute mouse raises the feature flags from 0x6C to 0x7C.
    const Case cases[] = {
        {true, 8, false, -1, 0x6C},
        {true, 2, false, ENCRYPT_AUDIO, 0x6C},
        {false, 8, true, ENCRYPT_AUDIO, 0x7C},
    };
    for (const Case& c : cases) {
        CoreSettingsInputs in;
        in.fps = 120;
        in.bitrateKbps = 15000;
        in.audioLayout = audioLayoutForPreference(StreamingPreferences::AC_51_SURROUND);
        in.hardwareAes = c.hardwareAes;
        in.cpuCount = c.cpus;
        in.absoluteMouseMode = c.absoluteMouse;
        uint8_t next = 1;
        // Hands out counting bytes from 1, so the order of requests shows up in the results: the
        // key gets 1 to 16 and the key id the next four, 17 to 20.
        in.randomBytes = [&next](uint8_t* bytes, int length) {
            for (int i = 0; i < length; i++) {
                bytes[i] = next++;
            }
            return true;
        };
        STREAM_SETTINGS settings;
        // The buffer is filled with 0xEE, so the expected 1920x1080 must come from the inputs'
        // defaults, not from leftover memory.
        memset(&settings, 0xEE, sizeof(settings));
        ASSERT_TRUE(fillCoreSettings(in, &settings));
        EXPECT_EQ(settings.width, 1920);
        EXPECT_EQ(settings.height, 1080);
        EXPECT_EQ(settings.fps, 120);
        EXPECT_EQ(settings.bitrate, 15000);
        EXPECT_EQ(settings.audioLayout, 0x3F06CA);
        EXPECT_EQ(settings.encryptionFlags, c.expectedEncryption);
        EXPECT_EQ(settings.clientFeatureFlags, c.expectedFeatures);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(settings.inputAesKey[i], i + 1);
        }
        // The key id: four random bytes, then zeros.
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(settings.inputAesIv[i], i < 4 ? 17 + i : 0) << i;
        }
    }
    CoreSettingsInputs failing;
    // A random source that fails makes `fillCoreSettings` report failure.
    failing.randomBytes = [](uint8_t*, int) { return false; };
    STREAM_SETTINGS settings{};
    EXPECT_FALSE(fillCoreSettings(failing, &settings));

    EXPECT_EQ(audioLayoutForPreference(StreamingPreferences::AC_STEREO), 0x302CA);
    EXPECT_EQ(audioLayoutForPreference(StreamingPreferences::AC_71_SURROUND), 0x63F08CA);
    // A preference value outside the named ones gives 0.
    EXPECT_EQ(audioLayoutForPreference(7), 0);
}
