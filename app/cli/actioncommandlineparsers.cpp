/*
 * Turns the argument lists of the list, pair, quit and stream actions into settings. Each parse()
 * builds a fresh CommandLineParser and declares the shared help, version, action and host parts,
 * then defines its own options, parses, and reads and validates the values. Only after that does
 * it exit for help or version and require the positional host, plus the app for stream. The stream
 * parser writes straight into the StreamingPreferences it is given and leaves each field whose
 * option is absent as it was. The word-to-enum maps built in its constructor serve both as the
 * allowed words and for turning the chosen word into a setting.
 */
#include "cli/actioncommandlineparsers.h"

#include "cli/commandlineparser.h"
#include "settings/streamingpreferences.h"

#include <QRegularExpression>

namespace {

// Every key in this file is marked with QT_TRANSLATE_NOOP in the CommandLineParser context, which
// is the context it is looked up in here.
QString localized(const char* key)
{
    return CommandLineParser::translate(key);
}

// The part every option set begins with: help and version, the description,
// the action word and the host (and, for "stream", the app) as positional
// arguments.
void declareAction(CommandLineParser& parser, const char* description, const QString& action,
                   const char* actionDescription)
{
    // A single-dash word such as -csv is read as the long option --csv, not as the letters c, s
    // and v.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.setApplicationDescription(localized(description));
    // The action word takes positional index 0, so the host is index 1 and the app index 2.
    parser.addPositionalArgument(action, localized(actionDescription), QString());
    parser.addPositionalArgument(QStringLiteral("host"),
                                 localized(QT_TRANSLATE_NOOP("CommandLineParser", "Host computer name, UUID, or IP address")),
                                 QStringLiteral("<host>"));
}

// Parses after the options are defined; the toolkit's error text (unknown
// option, missing or unexpected value) is a usage error.
void parseOrFail(CommandLineParser& parser, const QStringList& args)
{
    // The toolkit's parse error is checked first, then options the toolkit accepted but none of
    // the definitions claim.
    if (!parser.parse(args)) {
        parser.failWithUsage(parser.errorText());
    }
    parser.rejectUnknownOptions();
}

QString positionalOrFail(CommandLineParser& parser, int index, const char* missingMessage)
{
    const QStringList positional = parser.positionalArguments();
    // Fewer than index + 1 positionals means the one asked for is absent. For the host, arguments
    // holding only the action word fail here.
    if (positional.size() <= index) {
        parser.failWithUsage(localized(missingMessage));
    }
    return positional.at(index);
}

QString hostOrFail(CommandLineParser& parser)
{
    return positionalOrFail(parser, 1, QT_TRANSLATE_NOOP("CommandLineParser", "Host not provided"));
}

// The value of the first word of `map` equal to `word` without case.
// enumArgumentValue() has already accepted the word, so one always matches.
int choiceValue(const QMap<QString, int>& map, const QString& word)
{
    // Case is ignored, so "hevc" and "Hevc" both select VCC_FORCE_HEVC.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.key().compare(word, Qt::CaseInsensitive) == 0) {
            return it.value();
        }
    }
    Q_UNREACHABLE();
    return 0;
}

struct OnOffOption {
    const char* name;
    const char* descriptionKey;
    // A pointer to member lets one table both define each pair of switches and write the chosen
    // value into the preferences.
    bool StreamingPreferences::*property;
    bool inverted; // the option clears the property and its "no-" twin sets it
};

// In definition order, which is also the order they are read in.
const OnOffOption kOnOffOptions[] = {
    {"multi-controller", QT_TRANSLATE_NOOP("CommandLineParser", "multiple controller support"),
     &StreamingPreferences::multiController, false},
    {"quit-after", QT_TRANSLATE_NOOP("CommandLineParser", "quit app after session"),
     &StreamingPreferences::quitAppAfter, false},
    {"absolute-mouse", QT_TRANSLATE_NOOP("CommandLineParser", "remote desktop optimized mouse control"),
     &StreamingPreferences::absoluteMouseMode, false},
    {"mouse-buttons-swap", QT_TRANSLATE_NOOP("CommandLineParser", "left and right mouse buttons swap"),
     &StreamingPreferences::swapMouseButtons, false},
    {"touchscreen-trackpad", QT_TRANSLATE_NOOP("CommandLineParser", "touchscreen in trackpad mode"),
     &StreamingPreferences::absoluteTouchMode, true},
    {"game-optimization", QT_TRANSLATE_NOOP("CommandLineParser", "game optimizations"),
     &StreamingPreferences::gameOptimizations, false},
    {"audio-on-host", QT_TRANSLATE_NOOP("CommandLineParser", "audio on host PC"),
     &StreamingPreferences::playAudioOnHost, false},
    {"frame-pacing", QT_TRANSLATE_NOOP("CommandLineParser", "frame pacing"), &StreamingPreferences::framePacing,
     false},
    {"mute-on-focus-loss", QT_TRANSLATE_NOOP("CommandLineParser", "mute audio when Tidewater window loses focus"),
     &StreamingPreferences::muteOnFocusLoss, false},
    {"background-gamepad", QT_TRANSLATE_NOOP("CommandLineParser", "background gamepad input"),
     &StreamingPreferences::backgroundGamepad, false},
    {"reverse-scroll-direction", QT_TRANSLATE_NOOP("CommandLineParser", "inverted scroll direction"),
     &StreamingPreferences::reverseScrollDirection, false},
    {"swap-gamepad-buttons",
     QT_TRANSLATE_NOOP("CommandLineParser", "swap A/B and X/Y gamepad buttons (Nintendo-style)"),
     &StreamingPreferences::swapFaceButtons, false},
    {"keep-awake", QT_TRANSLATE_NOOP("CommandLineParser", "prevent display sleep while streaming"),
     &StreamingPreferences::keepAwake, false},
    {"performance-overlay", QT_TRANSLATE_NOOP("CommandLineParser", "show performance overlay"),
     &StreamingPreferences::showPerformanceOverlay, false},
    {"hdr", QT_TRANSLATE_NOOP("CommandLineParser", "HDR streaming"), &StreamingPreferences::enableHdr, false},
};

struct FixedResolution {
    const char* name;
    const char* descriptionKey;
    int width;
    int height;
};

// Each name must also appear in the pattern in StreamCommandLineParser::parse, which finds the
// last resolution option given. A row added here without updating that pattern would be defined
// but never applied.
const FixedResolution kFixedResolutions[] = {
    {"720", QT_TRANSLATE_NOOP("CommandLineParser", "1280x720 resolution"), 1280, 720},
    {"1080", QT_TRANSLATE_NOOP("CommandLineParser", "1920x1080 resolution"), 1920, 1080},
    {"1440", QT_TRANSLATE_NOOP("CommandLineParser", "2560x1440 resolution"), 2560, 1440},
    {"4K", QT_TRANSLATE_NOOP("CommandLineParser", "3840x2160 resolution"), 3840, 2160},
};

// Names of the stream options that are read back after parsing; each must equal the name it was
// defined under.
const QString kResolution = QStringLiteral("resolution");
const QString kVsync = QStringLiteral("vsync");
const QString kFps = QStringLiteral("fps");
const QString kBitrate = QStringLiteral("bitrate");
const QString kPacketSize = QStringLiteral("packet-size");
const QString kDisplayMode = QStringLiteral("display-mode");
const QString kAudioConfig = QStringLiteral("audio-config");
const QString kYuv444 = QStringLiteral("yuv444");
const QString kCaptureSystemKeys = QStringLiteral("capture-system-keys");
const QString kVideoCodec = QStringLiteral("video-codec");
const QString kVideoDecoder = QStringLiteral("video-decoder");

constexpr int kMinimumPacketSize = 1024;

}

void ListCommandLineParser::parse(const QStringList& args)
{
    // Each parse uses its own parser, so options defined for one action are unknown to another.
    CommandLineParser parser;
    declareAction(parser, QT_TRANSLATE_NOOP("CommandLineParser", "\nList the available apps on the given host."),
                  QStringLiteral("list"), QT_TRANSLATE_NOOP("CommandLineParser", "list available apps"));
    parser.defineSwitch(QStringLiteral("csv"),
                        QT_TRANSLATE_NOOP("CommandLineParser", "Print as CSV with additional information"));
    parser.defineSwitch(QStringLiteral("verbose"), QT_TRANSLATE_NOOP("CommandLineParser", "Displays additional information"));
    parseOrFail(parser, args);

    // The two switches are read before the help exit, but the host is required only after it, so
    // --help works without a host.
    m_csv = parser.isSet(QStringLiteral("csv"));
    m_verbose = parser.isSet(QStringLiteral("verbose"));
    parser.exitOnHelpOrVersion();
    m_host = hostOrFail(parser);
}

void PairCommandLineParser::parse(const QStringList& args)
{
    CommandLineParser parser;
    declareAction(parser, QT_TRANSLATE_NOOP("CommandLineParser", "\nPair with the specified host."),
                  QStringLiteral("pair"), QT_TRANSLATE_NOOP("CommandLineParser", "pair host"));
    parser.defineValueArgument(QStringLiteral("pin"), QT_TRANSLATE_NOOP("CommandLineParser", "4 digit pairing PIN"));
    parseOrFail(parser, args);

    parser.exitOnHelpOrVersion();
    m_host = hostOrFail(parser);
    // An absent --pin leaves m_pin empty, which passes the length check.
    m_pin = parser.value(QStringLiteral("pin"));
    // Only the length is checked; the pairing itself rejects what the host does.
    if (!m_pin.isEmpty() && m_pin.size() != 4) {
        parser.failWithUsage(localized(QT_TRANSLATE_NOOP("CommandLineParser", "PIN must be 4 digits")));
    }
}

void QuitCommandLineParser::parse(const QStringList& args)
{
    CommandLineParser parser;
    declareAction(parser, QT_TRANSLATE_NOOP("CommandLineParser", "\nQuit the currently running app on the given host."),
                  QStringLiteral("quit"), QT_TRANSLATE_NOOP("CommandLineParser", "quit running app"));
    parseOrFail(parser, args);

    parser.exitOnHelpOrVersion();
    m_host = hostOrFail(parser);
}

StreamCommandLineParser::StreamCommandLineParser()
{
    // The keys of each map are the words accepted on the command line, and the values are the
    // settings they select. keys() returns them in QMap's sorted order, so the option definitions
    // see them sorted.
    m_windowModes = {
        {QStringLiteral("fullscreen"), StreamingPreferences::WM_FULLSCREEN},
        {QStringLiteral("windowed"), StreamingPreferences::WM_WINDOWED},
        {QStringLiteral("borderless"), StreamingPreferences::WM_FULLSCREEN_DESKTOP},
    };
    m_audioConfigs = {
        {QStringLiteral("stereo"), StreamingPreferences::AC_STEREO},
        {QStringLiteral("5.1-surround"), StreamingPreferences::AC_51_SURROUND},
        {QStringLiteral("7.1-surround"), StreamingPreferences::AC_71_SURROUND},
    };
    // "auto" also appears in the decoder map, but the maps are separate, so the word keeps its own
    // meaning for each option.
    m_videoCodecs = {
        {QStringLiteral("auto"), StreamingPreferences::VCC_AUTO},
        {QStringLiteral("H.264"), StreamingPreferences::VCC_FORCE_H264},
        {QStringLiteral("HEVC"), StreamingPreferences::VCC_FORCE_HEVC},
        {QStringLiteral("AV1"), StreamingPreferences::VCC_FORCE_AV1},
    };
    m_videoDecoders = {
        {QStringLiteral("auto"), StreamingPreferences::VDS_AUTO},
        {QStringLiteral("software"), StreamingPreferences::VDS_FORCE_SOFTWARE},
        {QStringLiteral("hardware"), StreamingPreferences::VDS_FORCE_HARDWARE},
    };
    m_captureSysKeysModes = {
        {QStringLiteral("never"), StreamingPreferences::CSK_OFF},
        {QStringLiteral("fullscreen"), StreamingPreferences::CSK_FULLSCREEN},
        {QStringLiteral("always"), StreamingPreferences::CSK_ALWAYS},
    };
}

void StreamCommandLineParser::parse(const QStringList& args, StreamingPreferences* preferences)
{
    CommandLineParser parser;
    declareAction(parser, QT_TRANSLATE_NOOP("CommandLineParser", "\nStarts directly streaming a given app."),
                  QStringLiteral("stream"), QT_TRANSLATE_NOOP("CommandLineParser", "Start stream"));
    parser.addPositionalArgument(QStringLiteral("app"), localized(QT_TRANSLATE_NOOP("CommandLineParser", "App to stream")),
                                 QStringLiteral("\"<app>\""));

    for (const FixedResolution& resolution : kFixedResolutions) {
        parser.defineSwitch(QString::fromLatin1(resolution.name), resolution.descriptionKey);
    }
    parser.defineValueArgument(kResolution,
                               QT_TRANSLATE_NOOP("CommandLineParser", "custom <width>x<height> resolution"));
    parser.defineOnOffSwitch(kVsync, QT_TRANSLATE_NOOP("CommandLineParser", "V-Sync"));
    parser.defineValueArgument(kFps, QT_TRANSLATE_NOOP("CommandLineParser", "FPS (20, 30, or 60)"));
    parser.defineValueArgument(kBitrate, QT_TRANSLATE_NOOP("CommandLineParser", "automatic or preset bitrate in Kbps"));
    parser.defineValueArgument(kPacketSize, QT_TRANSLATE_NOOP("CommandLineParser", "video packet size"));
    parser.defineEnumArgument(kDisplayMode, QT_TRANSLATE_NOOP("CommandLineParser", "display mode"),
                              m_windowModes.keys());
    parser.defineEnumArgument(kAudioConfig, QT_TRANSLATE_NOOP("CommandLineParser", "audio config"),
                              m_audioConfigs.keys());
    for (const OnOffOption& option : kOnOffOptions) {
        parser.defineOnOffSwitch(QString::fromLatin1(option.name), option.descriptionKey);
    }
    // 4:4:4 is off for good; "yuv444" is refused and its twin accepted silently.
    for (const QString& name : {kYuv444, QStringLiteral("no-") + kYuv444}) {
        QCommandLineOption hidden(name);
        hidden.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(hidden);
    }
    parser.defineEnumArgument(kCaptureSystemKeys, QT_TRANSLATE_NOOP("CommandLineParser", "capture system key combos"),
                              m_captureSysKeysModes.keys());
    parser.defineEnumArgument(kVideoCodec, QT_TRANSLATE_NOOP("CommandLineParser", "video codec"), m_videoCodecs.keys());
    parser.defineEnumArgument(kVideoDecoder, QT_TRANSLATE_NOOP("CommandLineParser", "video decoder"),
                              m_videoDecoders.keys());
    parseOrFail(parser, args);

    if (parser.isSet(kYuv444)) {
        parser.failWithUsage(localized(QT_TRANSLATE_NOOP("CommandLineParser", "YUV 4:4:4 is disabled.")));
    }
    // Set even when neither option is given, so any stored 4:4:4 setting is overwritten on every
    // stream parse.
    preferences->enableYUV444 = false;

    // The last resolution option given decides.
    static const QRegularExpression resolutionOption(QStringLiteral("^(720|1080|1440|4K|resolution)$"));
    QString resolutionGiven;
    // optionNames() lists options in the order they appeared, repeats included, so the last match
    // wins. "--1080 --resolution 1600x900" gives 1600x900, and "--resolution 1600x900 --720" gives
    // 1280x720. With no resolution option, width and height stay as stored.
    for (const QString& name : parser.optionNames()) {
        if (resolutionOption.match(name).hasMatch()) {
            resolutionGiven = name;
        }
    }
    if (resolutionGiven == kResolution) {
        const QSize size = parser.sizeArgumentValue(kResolution);
        preferences->width = size.width();
        preferences->height = size.height();
    } else {
        for (const FixedResolution& resolution : kFixedResolutions) {
            if (resolutionGiven == QLatin1String(resolution.name)) {
                preferences->width = resolution.width;
                preferences->height = resolution.height;
            }
        }
    }

    // Remembered so that a changed fps alone still triggers the automatic bitrate below.
    const bool fpsGiven = parser.isSet(kFps);
    if (fpsGiven) {
        const int fps = parser.intArgumentValue(kFps);
        if (!StreamingPreferences::isSupportedFps(fps)) {
            parser.failWithUsage(localized(QT_TRANSLATE_NOOP("CommandLineParser", "FPS must be 20, 30, or 60.")));
        }
        preferences->fps = fps;
    }

    if (parser.isSet(kBitrate)) {
        const int bitrate = parser.intArgumentValue(kBitrate);
        // Checked against the width, height and fps already updated above, so the bitrate must
        // suit the new stream settings, not the stored ones; resolution and fps must therefore be
        // handled before this step.
        if (!StreamingPreferences::isSupportedBitrate(preferences->width, preferences->height, preferences->fps,
                                                      bitrate)) {
            parser.failWithUsage(localized(
                QT_TRANSLATE_NOOP("CommandLineParser", "Bitrate must match the automatic value or a supported preset.")));
        }
        preferences->bitrateKbps = bitrate;
    } else if (!resolutionGiven.isEmpty() || fpsGiven) {
        preferences->bitrateKbps =
            StreamingPreferences::getAutomaticBitrate(preferences->width, preferences->height, preferences->fps);
    }

    if (parser.isSet(kPacketSize)) {
        const int packetSize = parser.intArgumentValue(kPacketSize);
        // The message says "greater than" but 1024 itself is accepted.
        if (packetSize < kMinimumPacketSize) {
            parser.failWithUsage(
                localized(QT_TRANSLATE_NOOP("CommandLineParser", "Packet size must be greater than 1024 bytes")));
        }
        preferences->packetSize = packetSize;
    }

    // Only a given option changes the setting; choiceValue turns the word the parser already
    // accepted into its enum value.
    if (parser.isSet(kDisplayMode)) {
        preferences->windowMode = static_cast<StreamingPreferences::WindowMode>(
            choiceValue(m_windowModes, parser.enumArgumentValue(kDisplayMode)));
    }
    // The stored value is the default, so vsync changes only when its switch or that switch's
    // "no-" twin is given.
    preferences->enableVsync = parser.onOffSwitchValue(kVsync, preferences->enableVsync);
    if (parser.isSet(kAudioConfig)) {
        preferences->audioConfig = static_cast<StreamingPreferences::AudioConfig>(
            choiceValue(m_audioConfigs, parser.enumArgumentValue(kAudioConfig)));
    }

    for (const OnOffOption& option : kOnOffOptions) {
        bool& property = preferences->*(option.property);
        const QString name = QString::fromLatin1(option.name);
        // Trace with absoluteTouchMode true: the default passed is false. --touchscreen-trackpad
        // makes the value true and the property false; with neither switch given, the value stays
        // false and the property stays true.
        if (option.inverted) {
            property = !parser.onOffSwitchValue(name, !property);
        } else {
            property = parser.onOffSwitchValue(name, property);
        }
    }

    if (parser.isSet(kCaptureSystemKeys)) {
        preferences->captureSysKeysMode = static_cast<StreamingPreferences::CaptureSysKeysMode>(
            choiceValue(m_captureSysKeysModes, parser.enumArgumentValue(kCaptureSystemKeys)));
    }
    if (parser.isSet(kVideoCodec)) {
        preferences->videoCodecConfig = static_cast<StreamingPreferences::VideoCodecConfig>(
            choiceValue(m_videoCodecs, parser.enumArgumentValue(kVideoCodec)));
    }
    if (parser.isSet(kVideoDecoder)) {
        preferences->videoDecoderSelection = static_cast<StreamingPreferences::VideoDecoderSelection>(
            choiceValue(m_videoDecoders, parser.enumArgumentValue(kVideoDecoder)));
    }

    // Runs after every option above has been checked and written into the preferences. A bad value
    // therefore fails before help or version is handled, and the preferences are already changed
    // by the time help or version exits.
    parser.exitOnHelpOrVersion();

    m_host = hostOrFail(parser);
    // The app is index 2, after the action word and the host.
    m_app = positionalOrFail(parser, 2, QT_TRANSLATE_NOOP("CommandLineParser", "App not provided"));
}
