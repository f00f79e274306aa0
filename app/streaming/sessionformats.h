#pragma once

// What a stream session offers the host and whether it may start: the ordered
// list of video formats the client decodes, the launch validation that turns
// unsupported settings into warnings or a refusal, and the core's settings
// record built from the preferences. No SDL window or decoder is touched
// here: decoder and audio probes come in as callables, so the rules can be
// checked on their own.

#include "core/corerecords.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class StreamingPreferences;

namespace SessionFormats {

// Decode probe results.
constexpr int kProbeNone = 0;
constexpr int kProbeSoftware = 1;
constexpr int kProbeHardware = 2;

// Every format the client may offer, most preferred first.
QList<int> fullFormatList();

// Removes every entry that has a bit of `mask`.
void removeFormats(QList<int>& formats, int mask);
// Moves every entry that has a bit of `mask` to the end, keeping the
// relative order of both groups.
void moveFormatsToEnd(QList<int>& formats, int mask);

// The formats the host's codec-mode bits allow, ANDed with the OR of `formats`.
int supportedVideoFormatMask(const QList<int>& formats, int hostCodecModes);

// A decode probe: (decoder selection, video format) -> kProbe* value. The
// size and frame rate are the session's.
using DecodeProbe = std::function<int(int decoderSelection, int videoFormat)>;

// Orders the full list by the preferred codec, 4:4:4 and HDR choices.
QList<int> orderedFormatList(const StreamingPreferences& prefs, const DecodeProbe& probe);

// What the launch validation knows of the host.
struct HostFacts {
    QString name;
    bool serverSupported = true;
    bool nvidiaSoftware = false;
    int codecModes = 0;
    int maxLumaPixelsHevc = 0;
    QString gfeVersion;
};

struct LaunchInputs {
    const StreamingPreferences* prefs = nullptr;
    HostFacts host;
    bool appIsCollectorGame = false;
    DecodeProbe probe;
    // Whether an audio layout can be opened on the output device.
    std::function<bool(int audioLayout)> canOpenAudio;
    // Non-empty when an attached gamepad has no mapping.
    QString unmappedControllers;
};

// The validation's outcome. On refusal `error` holds the one text shown;
// warnings never stop a launch.
struct LaunchCheck {
    bool passed = false;
    QString error;
    QStringList warnings;
};

// Validates and trims `formats` and may change `width`, `height` and
// `audioLayout` (4K on an old host, surround on a stereo device).
LaunchCheck checkLaunchPreconditions(const LaunchInputs& in, QList<int>& formats, int& width, int& height,
                                     int& audioLayout);

// The audio layout word of the preference (0 for an unknown value).
int audioLayoutForPreference(int audioConfig);

// The part of the core's settings that comes from the preferences and the
// overrides (toolbar frame rate and bitrate): size, frame rate, bitrate,
// audio layout, encryption and feature flags, input key and key id. The
// video format, colour and packet fields are left to the caller.
struct CoreSettingsInputs {
    int fps = 60;
    int bitrateKbps = 0;
    int audioLayout = 0;
    bool absoluteMouseMode = false;
    bool hardwareAes = false;
    int cpuCount = 1;
    // Fills `length` random bytes; false when the source failed.
    std::function<bool(uint8_t* bytes, int length)> randomBytes;
};
// False when the random source failed (the record is then unusable).
bool fillCoreSettings(const CoreSettingsInputs& in, STREAM_SETTINGS* settings);

// Client feature flags of the product's own control messages.
constexpr unsigned int kFeatureBitrate = 0x4;
constexpr unsigned int kFeatureAudioState = 0x8;
constexpr unsigned int kFeatureRemoteCursor = 0x10;
constexpr unsigned int kFeatureMousePacing = 0x20;
constexpr unsigned int kFeatureClipboard = 0x40;
constexpr unsigned int kFeatureHevcHardware = 0x80;

}
