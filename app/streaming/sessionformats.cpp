/*
 * Builds and trims the client's video format list for a launch. orderedFormatList() starts from
 * fullFormatList() and drops or reorders entries from the codec, HDR and 4:4:4 preferences plus
 * decoder probes. checkLaunchPreconditions() then removes what the host's codec-mode bits or the
 * probes rule out, collects warnings, and either refuses or passes, possibly lowering the size or
 * the audio layout. The kHostBits table links each host codec-mode bit to a format and feeds
 * supportedVideoFormatMask(). fillCoreSettings() stands apart: it copies the overrides into the
 * core's record and draws the input key and IV from the injected random source.
 */
#include "streaming/sessionformats.h"

#include "settings/streamingpreferences.h"
#include "streaming/video/decoder.h"

#include <QCoreApplication>

#include <cstring>

namespace SessionFormats {

namespace {

struct HostBit {
    int hostBit;
    int format;
};

// Looked up in ascending order of the host bit.
constexpr HostBit kHostBits[] = {
    {0x1, VFMT_H264},
    {0x100, VFMT_HEVC},
    {0x200, VFMT_HEVC_10BIT},
    {0x10000, VFMT_AV1},
    {0x20000, VFMT_AV1_10BIT},
    {0x40000, VFMT_H264_444},
    {0x80000, VFMT_HEVC_444},
    {0x100000, VFMT_HEVC_444_10BIT},
    {0x200000, VFMT_AV1_444},
    {0x400000, VFMT_AV1_444_10BIT},
};

// OR of the host bits of the four AV1 entries in kHostBits (0x10000 | 0x20000 | 0x200000 |
// 0x400000).
constexpr int kHostAv1Bits = 0x630000;
// OR of the host bits of the four 10-bit entries in kHostBits: HEVC 10-bit, AV1 10-bit, HEVC 4:4:4
// 10-bit and AV1 4:4:4 10-bit.
constexpr int kHostTenBitBits = 0x520200;
// OR of the host bits of the five 4:4:4 entries in kHostBits, 0x40000 through 0x400000.
constexpr int kHostYuv444Bits = 0x7C0000;

// The format checks' texts belong to the session's catalogue context.
struct SessionText {
    Q_DECLARE_TR_FUNCTIONS(Session)
};

bool anyFormat(const QList<int>& formats, int mask)
{
    for (int format : formats) {
        if (format & mask) {
            return true;
        }
    }
    return false;
}

int formatsOr(const QList<int>& formats)
{
    int all = 0;
    for (int format : formats) {
        all |= format;
    }
    return all;
}

// True for an empty list; its one caller runs only after the list has been made non-empty.
bool onlyFormats(const QList<int>& formats, int mask)
{
    for (int format : formats) {
        if (!(format & mask)) {
            return false;
        }
    }
    return true;
}

}

QList<int> fullFormatList()
{
    return {VFMT_AV1_444_10BIT, VFMT_AV1_10BIT, VFMT_HEVC_444_10BIT, VFMT_HEVC_10BIT, VFMT_AV1_444,
            VFMT_AV1,           VFMT_HEVC_444,  VFMT_HEVC,           VFMT_H264_444,   VFMT_H264};
}

void removeFormats(QList<int>& formats, int mask)
{
    formats.removeIf([mask](int format) { return (format & mask) != 0; });
}

void moveFormatsToEnd(QList<int>& formats, int mask)
{
    QList<int> kept;
    QList<int> moved;
    for (int format : formats) {
        (format & mask ? moved : kept).append(format);
    }
    formats = kept + moved;
}

int supportedVideoFormatMask(const QList<int>& formats, int hostCodecModes)
{
    int allowed = 0;
    // Collects every format whose host bit is set, then keeps only formats the client list also
    // holds. For example, modes 0x101 allow VFMT_H264 | VFMT_HEVC before the AND.
    for (const HostBit& entry : kHostBits) {
        if (hostCodecModes & entry.hostBit) {
            allowed |= entry.format;
        }
    }
    return allowed & formatsOr(formats);
}

QList<int> orderedFormatList(const StreamingPreferences& prefs, const DecodeProbe& probe)
{
    QList<int> formats = fullFormatList();
    const bool hdr = prefs.enableHdr;
    const bool yuv444 = prefs.enableYUV444;
    const int selection = prefs.videoDecoderSelection;

    switch (prefs.videoCodecConfig) {
    // Auto probes the HEVC variant that matches the HDR and 4:4:4 choices, and the result decides
    // whether AV1 or HEVC moves to the back.
    case StreamingPreferences::VCC_AUTO: {
        int hevc = VFMT_HEVC;
        if (hdr && yuv444) {
            hevc = VFMT_HEVC_444_10BIT;
        }
        else if (hdr) {
            hevc = VFMT_HEVC_10BIT;
        }
        else if (yuv444) {
            hevc = VFMT_HEVC_444;
        }
        int result = probe(selection, hevc);
        // Under HDR with no HEVC 10-bit decoder, the 10-bit HEVC entries go and AV1 10-bit is
        // probed. If that also fails, AV1 10-bit goes too and the 8-bit HEVC probe decides the
        // order.
        if (result == kProbeNone && hdr) {
            removeFormats(formats, VFMT_HEVC_10BIT | VFMT_HEVC_444_10BIT);
            const int av1 = yuv444 ? VFMT_AV1_444_10BIT : VFMT_AV1_10BIT;
            result = probe(selection, av1);
            if (result == kProbeNone) {
                removeFormats(formats, VFMT_AV1_10BIT | VFMT_AV1_444_10BIT);
                result = probe(selection, yuv444 ? VFMT_HEVC_444 : VFMT_HEVC);
            }
            else {
                // A working AV1 10-bit decoder keeps AV1 in front below.
                result = kProbeSoftware;
            }
        }
        // With hardware HEVC, every AV1 entry moves behind the rest, so the list leads with
        // HEVC_444_10BIT before the later filters.
        if (result == kProbeHardware) {
            moveFormatsToEnd(formats, VFMT_MASK_AV1);
        }
        else {
            // Otherwise HEVC moves back unless software is forced with HDR, and AV1 moves back too
            // when HDR is off. With HDR off the list thus leads with H.264; with HDR on and
            // software not forced, it leads with AV1.
            if (!(selection == VDS_FORCE_SOFTWARE && hdr)) {
                moveFormatsToEnd(formats, VFMT_MASK_HEVC);
            }
            if (!hdr) {
                moveFormatsToEnd(formats, VFMT_MASK_AV1);
            }
        }
        break;
    }
    case StreamingPreferences::VCC_FORCE_H264:
        // Each forced case removes entries with any bit outside the codec's mask. Forcing AV1
        // keeps HEVC entries as well as AV1.
        removeFormats(formats, ~VFMT_MASK_H264);
        break;
    case StreamingPreferences::VCC_FORCE_HEVC:
    case StreamingPreferences::VCC_FORCE_HEVC_HDR_DEPRECATED:
        removeFormats(formats, ~VFMT_MASK_HEVC);
        break;
    case StreamingPreferences::VCC_FORCE_AV1:
        removeFormats(formats, ~(VFMT_MASK_HEVC | VFMT_MASK_AV1));
        break;
    }

    // With 4:4:4 on, its entries move ahead; with it off, they are dropped. HDR then does the same
    // for 10-bit, and since the move is stable, 10-bit 4:4:4 ranks first, then 10-bit, then 4:4:4,
    // then the rest.
    if (!yuv444) {
        removeFormats(formats, VFMT_MASK_YUV444);
    }
    else {
        moveFormatsToEnd(formats, ~VFMT_MASK_YUV444);
    }
    if (!hdr) {
        removeFormats(formats, VFMT_MASK_10BIT);
    }
    else {
        moveFormatsToEnd(formats, ~VFMT_MASK_10BIT);
    }
    return formats;
}

LaunchCheck checkLaunchPreconditions(const LaunchInputs& in, QList<int>& formats, int& width, int& height,
                                     int& audioLayout)
{
    const StreamingPreferences& prefs = *in.prefs;
    const HostFacts& host = in.host;
    const int selection = prefs.videoDecoderSelection;
    const int codec = prefs.videoCodecConfig;
    const bool forcedCodec = codec != StreamingPreferences::VCC_AUTO;
    const bool forceSoftware = selection == VDS_FORCE_SOFTWARE;
    LaunchCheck check;
    // Every refusal returns through this lambda, so passed stays false and the warnings gathered
    // so far go back with the error.
    auto refuse = [&check](const QString& text) {
        check.passed = false;
        check.error = text;
        return check;
    };

    if (!host.serverSupported) {
        return refuse(SessionText::tr(
            "The version of GeForce Experience on %1 is not supported by this build of KiVo. You must update KiVo to "
            "stream from %1.")
            .arg(host.name));
    }
    if (prefs.absoluteMouseMode && !in.appIsCollectorGame) {
        check.warnings << SessionText::tr(
            "Your selection to enable remote desktop mouse mode may cause problems in games.");
    }
    if (forceSoftware) {
        check.warnings << SessionText::tr(
            "Your settings selection to force software decoding may cause poor streaming performance.");
    }

    // AV1 stays only if the host sets an AV1 bit for a format still listed. Otherwise every AV1
    // entry is dropped, with a warning only when AV1 was forced.
    if (anyFormat(formats, VFMT_MASK_AV1)) {
        if (supportedVideoFormatMask(formats, host.codecModes & kHostAv1Bits) != 0) {
            // The software-decoding warning appears only for SDR, automatic decoder choice and a
            // forced codec whose probe is not hardware.
            if (!prefs.enableHdr && selection == VDS_AUTO && forcedCodec &&
                in.probe(VDS_AUTO, VFMT_AV1) != kProbeHardware) {
                check.warnings << SessionText::tr(
                    "Using software decoding due to your selection to force AV1 without GPU support. This may cause "
                    "poor streaming performance.");
            }
        }
        else {
            if (codec == StreamingPreferences::VCC_FORCE_AV1) {
                check.warnings << SessionText::tr("Your host software or GPU doesn't support encoding AV1.");
            }
            removeFormats(formats, VFMT_MASK_AV1);
        }
    }

    if (anyFormat(formats, VFMT_MASK_HEVC)) {
        if (host.maxLumaPixelsHevc != 0) {
            if (!prefs.enableHdr && selection == VDS_AUTO && forcedCodec &&
                in.probe(selection, VFMT_HEVC) != kProbeHardware) {
                check.warnings << SessionText::tr(
                    "Using software decoding due to your selection to force HEVC without GPU support. This may cause "
                    "poor streaming performance.");
            }
        }
        else {
            if (codec == StreamingPreferences::VCC_FORCE_HEVC) {
                check.warnings << SessionText::tr("Your host PC doesn't support encoding HEVC.");
            }
            removeFormats(formats, VFMT_MASK_HEVC);
        }
    }

    // With no HEVC left and no hardware H.264 under automatic selection, one of three warnings
    // explains the software decoding: forced H.264 first, then the client GPU, then a codec
    // mismatch.
    if (!anyFormat(formats, VFMT_MASK_HEVC) && selection == VDS_AUTO &&
        in.probe(VDS_AUTO, VFMT_H264) != kProbeHardware) {
        if (codec == StreamingPreferences::VCC_FORCE_H264) {
            check.warnings << SessionText::tr(
                "Using software decoding due to your selection to force H.264 without GPU support. This may cause poor "
                "streaming performance.");
        }
        else if (host.maxLumaPixelsHevc != 0 || in.probe(selection, VFMT_HEVC) != kProbeHardware) {
            check.warnings << SessionText::tr(
                "Your client GPU doesn't support H.264 decoding. This may cause poor streaming performance.");
        }
        else {
            check.warnings << SessionText::tr(
                "Your host PC and client PC don't support the same video codecs. This may cause poor streaming "
                "performance.");
        }
    }

    if (prefs.enableHdr) {
        if (codec == StreamingPreferences::VCC_FORCE_H264) {
            check.warnings << SessionText::tr("HDR is not supported using the H.264 codec.");
            removeFormats(formats, VFMT_MASK_10BIT);
        }
        else if (!anyFormat(formats, VFMT_MASK_10BIT)) {
            check.warnings << SessionText::tr(
                "This PC's GPU doesn't support 10-bit HEVC or AV1 decoding for HDR streaming.");
        }
        else if (supportedVideoFormatMask(formats, host.codecModes & kHostTenBitBits) == 0) {
            check.warnings << SessionText::tr("Your host PC doesn't support HDR streaming.");
            removeFormats(formats, VFMT_MASK_10BIT);
        }
        else {
            // The per-codec 10-bit probes run only for a forced codec. Host bit 0x20000 is the one
            // kHostBits maps to VFMT_AV1_10BIT, and the shared software-decoding warning is added
            // at most once.
            if (forcedCodec) {
                const QString softwareHdr = SessionText::tr(
                    "Using software decoding due to your selection to force HDR without GPU support. This may cause "
                    "poor streaming performance.");
                bool warnedSoftware = false;
                if (host.codecModes & 0x20000) {
                    const int result = in.probe(selection, VFMT_AV1_10BIT);
                    if (result == kProbeNone) {
                        check.warnings << SessionText::tr(
                            "This PC's GPU doesn't support AV1 Main10 decoding for HDR streaming.");
                        removeFormats(formats, VFMT_AV1_10BIT);
                    }
                    else if (result == kProbeSoftware && !forceSoftware) {
                        check.warnings << softwareHdr;
                        warnedSoftware = true;
                    }
                }
                if (host.codecModes & HOST_CODEC_HEVC_10BIT) {
                    const int result = in.probe(selection, VFMT_HEVC_10BIT);
                    if (result == kProbeNone) {
                        check.warnings << SessionText::tr(
                            "This PC's GPU doesn't support HEVC Main10 decoding for HDR streaming.");
                        removeFormats(formats, VFMT_HEVC_10BIT);
                    }
                    else if (result == kProbeSoftware && !forceSoftware && !warnedSoftware) {
                        check.warnings << softwareHdr;
                    }
                }
            }
            // After the probes, HDR still needs a listed 10-bit format the host allows; otherwise
            // all 10-bit entries go.
            if (anyFormat(formats, VFMT_MASK_10BIT) &&
                (supportedVideoFormatMask(formats, host.codecModes) & VFMT_MASK_10BIT) == 0) {
                check.warnings << SessionText::tr(
                    "Your host PC and client PC don't support the same HDR video codecs.");
                removeFormats(formats, VFMT_MASK_10BIT);
            }
        }
    }

    if (prefs.enableYUV444) {
        if (!(host.codecModes & kHostYuv444Bits)) {
            check.warnings << SessionText::tr("Your host PC doesn't support YUV 4:4:4 streaming.");
            removeFormats(formats, VFMT_MASK_YUV444);
        }
        else {
            // Removes every format the host cannot encode. If the list then leads with a non-4:4:4
            // format, the host lacks 4:4:4 for the chosen codec.
            const int allowed = supportedVideoFormatMask(formats, host.codecModes);
            formats.removeIf([allowed](int format) { return (format & allowed) == 0; });
            if (!formats.isEmpty() && !(formats.first() & VFMT_MASK_YUV444)) {
                check.warnings << SessionText::tr(
                    "Your host PC doesn't support YUV 4:4:4 streaming for selected video codec.");
            }
            else if (!forceSoftware) {
                // Walks the leading 4:4:4 entries. A hardware probe stops the walk, forced
                // hardware drops the entry and tries the next, and otherwise software decoding is
                // accepted with a warning.
                while (!formats.isEmpty() && (formats.first() & VFMT_MASK_YUV444)) {
                    if (in.probe(selection, formats.first()) == kProbeHardware) {
                        break;
                    }
                    if (selection == VDS_FORCE_HARDWARE) {
                        formats.removeFirst();
                        continue;
                    }
                    check.warnings << SessionText::tr(
                        "Using software decoding due to your selection to force YUV 4:4:4 without GPU support. This "
                        "may cause poor streaming performance.");
                    break;
                }
                if (!formats.isEmpty() && !(formats.first() & VFMT_MASK_YUV444)) {
                    check.warnings << SessionText::tr(
                        "This PC's GPU doesn't support YUV 4:4:4 decoding for selected video codec.");
                }
            }
        }
    }

    // Hosts with an empty or 2.x version string get any width of 3840 or more reduced to
    // 1920x1080.
    if (width >= 3840 && (host.gfeVersion.isEmpty() || host.gfeVersion.startsWith(QLatin1String("2.")))) {
        check.warnings << SessionText::tr("GeForce Experience 3.0 or higher is required for 4K streaming.");
        width = 1920;
        height = 1080;
    }

    // A layout that fails to open falls back to stereo when it has more than two channels and
    // stereo opens; otherwise audio is reported unavailable. A null canOpenAudio skips the check.
    if (in.canOpenAudio && !in.canOpenAudio(audioLayout)) {
        if (AUDIO_LAYOUT_CHANNEL_COUNT(audioLayout) > 2 && in.canOpenAudio(AUDIO_LAYOUT_STEREO)) {
            audioLayout = AUDIO_LAYOUT_STEREO;
            check.warnings << SessionText::tr(
                "Your selected surround sound setting is not supported by the current audio device.");
        }
        else {
            check.warnings << SessionText::tr(
                "Failed to open audio device. Audio will be unavailable during this session.");
        }
    }

    if (!in.unmappedControllers.isEmpty()) {
        check.warnings << SessionText::tr(
            "An attached gamepad has no mapping and won't be usable. Visit the KiVo help to resolve this.");
    }

    // H.264 is the last resort, so the later onlyFormats() and formats.first() calls always see a
    // non-empty list.
    if (formats.isEmpty()) {
        formats.append(VFMT_H264);
    }

    // Above 4096 in either dimension with host.nvidiaSoftware set, the host needs HEVC with the
    // HEVC 10-bit mode bit, and the list needs a non-H.264 entry.
    if ((width > 4096 || height > 4096) && host.nvidiaSoftware) {
        if (host.maxLumaPixelsHevc == 0 || !(host.codecModes & HOST_CODEC_HEVC_10BIT)) {
            return refuse(SessionText::tr("Your host PC's GPU doesn't support streaming video resolutions over 4K."));
        }
        if (onlyFormats(formats, VFMT_MASK_H264)) {
            return refuse(SessionText::tr("Video resolutions over 4K are not supported by the H.264 codec."));
        }
    }

    // Forced hardware with no 10-bit entry probes only the first, preferred format. A failure
    // refuses, with a text that depends on whether the codec was forced.
    if (selection == VDS_FORCE_HARDWARE && !anyFormat(formats, VFMT_MASK_10BIT) &&
        in.probe(VDS_FORCE_HARDWARE, formats.first()) != kProbeHardware) {
        if (forcedCodec) {
            return refuse(SessionText::tr(
                "Your codec selection and force hardware decoding setting are not compatible. This PC's GPU lacks "
                "support for decoding your chosen codec."));
        }
        return refuse(SessionText::tr(
            "Your selection to force hardware decoding cannot be satisfied due to missing hardware decoding support on "
            "this PC's GPU."));
    }

    check.passed = true;
    return check;
}

int audioLayoutForPreference(int audioConfig)
{
    switch (audioConfig) {
    case StreamingPreferences::AC_STEREO:
        return AUDIO_LAYOUT_STEREO;
    case StreamingPreferences::AC_51_SURROUND:
        return AUDIO_LAYOUT_5_1;
    case StreamingPreferences::AC_71_SURROUND:
        return AUDIO_LAYOUT_7_1;
    }
    return 0;
}

bool fillCoreSettings(const CoreSettingsInputs& in, STREAM_SETTINGS* settings)
{
    settings->width = 1920;
    settings->height = 1080;
    settings->fps = in.fps;
    settings->bitrate = in.bitrateKbps;
    settings->audioLayout = in.audioLayout;
    // -1 sets every encryption flag bit, used only with hardware AES and more than two CPUs;
    // otherwise only audio is encrypted.
    settings->encryptionFlags = in.hardwareAes && in.cpuCount > 2 ? -1 : ENCRYPT_AUDIO;
    settings->clientFeatureFlags = kFeatureBitrate | kFeatureAudioState | kFeatureMousePacing | kFeatureClipboard;
    if (in.absoluteMouseMode) {
        settings->clientFeatureFlags |= kFeatureRemoteCursor;
    }
    // Only the first 4 IV bytes are random, so zeroing first leaves the rest at zero. A missing
    // random source fails before anything is drawn, and the key is drawn before the IV.
    memset(settings->inputAesIv, 0, sizeof(settings->inputAesIv));
    if (!in.randomBytes || !in.randomBytes(settings->inputAesKey, sizeof(settings->inputAesKey)) ||
        !in.randomBytes(settings->inputAesIv, 4)) {
        return false;
    }
    return true;
}

}
