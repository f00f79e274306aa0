// In-process tests of the command-line parsers: the mode chosen for argument
// vectors that do not end the process, what the stream option set writes into
// the preferences, and the prompt request of the dialog path.
//
// This binary also plays the prompt process: the dialog path starts the
// running executable with "--stream-recovery", so main() below answers such a
// start by recording the request it receives.

#include "cli/actioncommandlineparsers.h"
#include "cli/commandlineparser.h"
#include "cli/globalcommandlineparser.h"
#include "settings/streamingpreferences.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// The fake prompt writes its request here and ends as told.
constexpr char kRequestFileVariable[] = "KIVO_TEST_PROMPT_REQUEST_FILE";
// Read by runFakePrompt: unset or empty makes the prompt exit with 10, "crash" kills it by signal,
// and any other text is parsed with toInt, so text that is not a number gives exit code 0.
constexpr char kPromptEndingVariable[] = "KIVO_TEST_PROMPT_ENDING"; // an exit code, or "crash"

// Plays the prompt process: it copies the whole request from standard input, byte for byte, into
// the file named by kRequestFileVariable, then ends as kPromptEndingVariable says. If the file
// cannot be opened nothing is recorded, and request() in the tests then returns an empty object.
int runFakePrompt()
{
    QByteArray request;
    char buffer[4096];
    size_t n;
    // fread returns 0 only at end of file or on error, so this loop blocks until the writer closes
    // the prompt's standard input.
    while ((n = fread(buffer, 1, sizeof(buffer), stdin)) > 0) {
        request.append(buffer, qsizetype(n));
    }
    QFile file(qEnvironmentVariable(kRequestFileVariable));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(request);
        file.close();
    }
    const QByteArray ending = qgetenv(kPromptEndingVariable);
    if (ending == "crash") {
        // SIGKILL cannot be caught, so the process ends by signal with no exit code; the dialog
        // test expects showDialog to report false for this ending.
        raise(SIGKILL);
    }
    // Example: unset gives 10, "11" gives 11, "1" gives 1.
    return ending.isEmpty() ? 10 : ending.toInt();
}

// Parsers take the whole argument vector with the program name first, so "kivo" is prepended;
// argv({"list", "pc"}) gives {"kivo", "list", "pc"}.
QStringList argv(std::initializer_list<const char*> words)
{
    QStringList list{QStringLiteral("kivo")};
    for (const char* word : words) {
        list << QString::fromUtf8(word);
    }
    return list;
}

// ---------------------------------------------------------------------------
// Action choice

struct ModeCase {
    // Also the generated test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    QStringList args;
    GlobalCommandLineParser::LaunchMode mode;
};

// gtest calls this to print a parameter in failure messages, so only the case name is shown
// instead of a byte dump of the struct.
void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ActionChoiceTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ActionChoiceTest, ChoosesTheMode)
{
    GlobalCommandLineParser parser;
    // Only the returned mode is checked; none of these vectors prints help or an error that would
    // end the process here.
    EXPECT_EQ(parser.parse(GetParam().args), GetParam().mode);
}

// Each case is named after its name field through the lambda below.
INSTANTIATE_TEST_SUITE_P(
    Vectors, ActionChoiceTest,
    ::testing::Values(ModeCase{"NoArguments", argv({}), GlobalCommandLineParser::Normal},
                      ModeCase{"List", argv({"list", "pc"}), GlobalCommandLineParser::List},
                      ModeCase{"ListInCapitals", argv({"LIST", "pc"}), GlobalCommandLineParser::List},
                      ModeCase{"StreamMixedCase", argv({"Stream", "pc", "app"}), GlobalCommandLineParser::Stream},
                      ModeCase{"Quit", argv({"quit", "pc"}), GlobalCommandLineParser::Quit},
                      ModeCase{"HostBeforePair", argv({"pc", "pair"}), GlobalCommandLineParser::Pair},
                      ModeCase{"FirstActionWordWins", argv({"pc", "list", "quit"}), GlobalCommandLineParser::List},
                      // Options of an action, and values the action-choice
                      // parser cannot know, do not fail here.
                      ModeCase{"ActionOptionsLeftToTheAction", argv({"--csv", "list", "--verbose", "pc"}),
                               GlobalCommandLineParser::List},
                      ModeCase{"UnknownOptionValueSkipped", argv({"--pin", "1234", "pair", "pc"}),
                               GlobalCommandLineParser::Pair},
                      ModeCase{"HelpBehindAnAction", argv({"quit", "--help"}), GlobalCommandLineParser::Quit}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Stream options written into the preferences

using Adjust = std::function<void(StreamingPreferences&)>;

struct StreamCase {
    // Used as the generated test name, as in ModeCase.
    const char* name;
    QStringList options; // after "stream <host> <app>"
    Adjust before;       // the preferences as loaded
    Adjust expected;     // what the options change
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

// Every on/off option with the property it sets.
struct OnOff {
    const char* name;
    // A pointer to member, so setAllOnOff can write any listed flag through one loop;
    // touchscreen-trackpad is not listed because it sets absoluteTouchMode to the opposite value.
    bool StreamingPreferences::*property;
};
const OnOff kOnOffOptions[] = {
    {"vsync", &StreamingPreferences::enableVsync},
    {"multi-controller", &StreamingPreferences::multiController},
    {"quit-after", &StreamingPreferences::quitAppAfter},
    {"absolute-mouse", &StreamingPreferences::absoluteMouseMode},
    {"mouse-buttons-swap", &StreamingPreferences::swapMouseButtons},
    {"game-optimization", &StreamingPreferences::gameOptimizations},
    {"audio-on-host", &StreamingPreferences::playAudioOnHost},
    {"frame-pacing", &StreamingPreferences::framePacing},
    {"mute-on-focus-loss", &StreamingPreferences::muteOnFocusLoss},
    {"background-gamepad", &StreamingPreferences::backgroundGamepad},
    {"reverse-scroll-direction", &StreamingPreferences::reverseScrollDirection},
    {"swap-gamepad-buttons", &StreamingPreferences::swapFaceButtons},
    {"keep-awake", &StreamingPreferences::keepAwake},
    {"performance-overlay", &StreamingPreferences::showPerformanceOverlay},
    {"hdr", &StreamingPreferences::enableHdr},
};

// allOnOff("") gives "--vsync", "--multi-controller", ...; allOnOff("no-") gives "--no-vsync",
// "--no-multi-controller", ...
QStringList allOnOff(const char* prefix)
{
    QStringList options;
    for (const OnOff& option : kOnOffOptions) {
        options << QStringLiteral("--%1%2").arg(QLatin1String(prefix), QLatin1String(option.name));
    }
    return options;
}

// Sets every flag in kOnOffOptions to one value, so EverySwitchOn and EverySwitchOff start from
// the opposite state and each write shows.
void setAllOnOff(StreamingPreferences& p, bool value)
{
    for (const OnOff& option : kOnOffOptions) {
        p.*(option.property) = value;
    }
}

// Used both as "before" (keep the loaded state) and as "expected" (the options change nothing).
void noChange(StreamingPreferences&) {}

// Bitrates the automatic rule gives (Mbps per 30 fps by pixel count, capped at
// the 1920x1080 value): 1280x720 at 60 fps 8000, 1920x1080 at 30 fps 8000,
// anything at or above 1920x1080 at 60 fps 16000.
const StreamCase kStreamCases[] = {
    {"NoOptionsKeepsEverything", {}, noChange, noChange},
    {"LastFixedResolutionWins",
     {"--1080", "--720"},
     noChange,
     [](StreamingPreferences& p) {
         // The later --720 replaces --1080; the automatic bitrate for 1280x720 at the loaded frame
         // rate is 8000, per the table above.
         p.width = 1280;
         p.height = 720;
         p.bitrateKbps = 8000;
     }},
    {"FixedResolutionAfterCustom",
     {"--resolution", "2560x1080", "--4K"},
     noChange,
     [](StreamingPreferences& p) {
         // --4K after the custom size wins; 3840x2160 is at or above 1920x1080 at 60 fps, so the
         // automatic bitrate is capped at 16000.
         p.width = 3840;
         p.height = 2160;
         p.bitrateKbps = 16000;
     }},
    {"CustomResolutionWithCapitalX",
     {"--4K", "--resolution", "1280X720"},
     noChange,
     [](StreamingPreferences& p) {
         // The capital X is accepted, and the custom size after --4K replaces it; 1280x720 gives
         // 8000.
         p.width = 1280;
         p.height = 720;
         p.bitrateKbps = 8000;
     }},
    {"FpsRecomputesTheAutomaticBitrate",
     {"--fps", "30"},
     [](StreamingPreferences& p) { p.bitrateKbps = 15000; },
     [](StreamingPreferences& p) {
         // The loaded 15000 is replaced even though no bitrate was given: a new fps recomputes the
         // automatic value, 8000 for 1920x1080 at 30 fps.
         p.fps = 30;
         p.bitrateKbps = 8000;
     }},
    {"SingleDashOption", {"-fps", "20"}, noChange,
     [](StreamingPreferences& p) {
         // A single dash works like two.
         p.fps = 20;
         p.bitrateKbps = 5000; // 1920x1080 at 20 fps: 8 * 20 / 30 = 5.33, rounded
     }},
    {"PresetBitrateAccepted", {"--fps", "60", "--bitrate", "10000"}, noChange,
     [](StreamingPreferences& p) {
         // 10000 passes the preset check, and an explicit bitrate takes the place of the automatic
         // one.
         p.fps = 60;
         p.bitrateKbps = 10000;
     }},
    {"BitrateCheckedAgainstTheNewResolution",
     {"--720", "--bitrate", "8000"},
     noChange,
     [](StreamingPreferences& p) {
         // 8000 is accepted against the 1280x720 that this same command line sets, not against the
         // loaded size.
         p.width = 1280;
         p.height = 720;
         p.bitrateKbps = 8000;
     }},
    {"PacketSizeOf1024Accepted", {"--packet-size", "1024"}, noChange,
     [](StreamingPreferences& p) { p.packetSize = 1024; }},
    {"ChoicesInAnyCase",
     {"--display-mode", "BORDERLESS", "--audio-config", "7.1-Surround", "--capture-system-keys", "Always",
      "--video-codec", "hevc", "--video-decoder", "Software"},
     noChange,
     [](StreamingPreferences& p) {
         // Choice words match in any case; "BORDERLESS" maps to WM_FULLSCREEN_DESKTOP.
         p.windowMode = StreamingPreferences::WM_FULLSCREEN_DESKTOP;
         p.audioConfig = StreamingPreferences::AC_71_SURROUND;
         p.captureSysKeysMode = StreamingPreferences::CSK_ALWAYS;
         p.videoCodecConfig = StreamingPreferences::VCC_FORCE_HEVC;
         p.videoDecoderSelection = StreamingPreferences::VDS_FORCE_SOFTWARE;
     }},
    {"OtherChoiceWords",
     {"--display-mode", "fullscreen", "--audio-config", "5.1-surround", "--capture-system-keys", "never",
      "--video-codec", "av1", "--video-decoder", "hardware"},
     [](StreamingPreferences& p) {
         // Loaded values differ from the ones the options choose, so that the writes show.
         p.windowMode = StreamingPreferences::WM_WINDOWED;
         p.captureSysKeysMode = StreamingPreferences::CSK_FULLSCREEN;
     },
     [](StreamingPreferences& p) {
         // "fullscreen" maps to WM_FULLSCREEN and "never" to CSK_OFF.
         p.windowMode = StreamingPreferences::WM_FULLSCREEN;
         p.audioConfig = StreamingPreferences::AC_51_SURROUND;
         p.captureSysKeysMode = StreamingPreferences::CSK_OFF;
         p.videoCodecConfig = StreamingPreferences::VCC_FORCE_AV1;
         p.videoDecoderSelection = StreamingPreferences::VDS_FORCE_HARDWARE;
     }},
    {"CodecH264", {"--video-codec", "h.264"}, noChange,
     [](StreamingPreferences& p) { p.videoCodecConfig = StreamingPreferences::VCC_FORCE_H264; }},
    {"VsyncThenNoVsync", {"--vsync", "--no-vsync"}, [](StreamingPreferences& p) { p.enableVsync = true; },
     [](StreamingPreferences& p) { p.enableVsync = false; }},
    {"NoVsyncThenVsync", {"--no-vsync", "--vsync"}, [](StreamingPreferences& p) { p.enableVsync = false; },
     [](StreamingPreferences& p) { p.enableVsync = true; }},
    {"EverySwitchOn", allOnOff(""), [](StreamingPreferences& p) { setAllOnOff(p, false); },
     [](StreamingPreferences& p) { setAllOnOff(p, true); }},
    {"EverySwitchOff", allOnOff("no-"), [](StreamingPreferences& p) { setAllOnOff(p, true); },
     [](StreamingPreferences& p) { setAllOnOff(p, false); }},
    {"TrackpadClearsAbsoluteTouch", {"--touchscreen-trackpad"},
     [](StreamingPreferences& p) { p.absoluteTouchMode = true; },
     [](StreamingPreferences& p) { p.absoluteTouchMode = false; }},
    {"NoTrackpadSetsAbsoluteTouch", {"--no-touchscreen-trackpad"},
     [](StreamingPreferences& p) { p.absoluteTouchMode = false; },
     [](StreamingPreferences& p) { p.absoluteTouchMode = true; }},
    {"NoYuv444AndFourFourFourAlwaysOff", {"--no-yuv444"}, [](StreamingPreferences& p) { p.enableYUV444 = true; },
     [](StreamingPreferences& p) { p.enableYUV444 = false; }},
};

// Every property of the preferences object, plus the packet size, which is
// not one.
QVariantMap snapshot(const StreamingPreferences& p)
{
    // Starting at propertyOffset() reads only the properties StreamingPreferences declares itself,
    // not inherited ones such as objectName.
    QVariantMap values;
    const QMetaObject* meta = p.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); i++) {
        const QMetaProperty property = meta->property(i);
        values.insert(QString::fromLatin1(property.name()), property.read(&p));
    }
    // Added by hand so the packet size cases are compared too.
    values.insert(QStringLiteral("packetSize"), p.packetSize);
    return values;
}

class StreamOptionsTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamOptionsTest, WritesOnlyTheNamedPreferencesWithoutSignalsOrSaving)
{
    const StreamCase& c = GetParam();
    // Both objects get the same starting state; only expected then receives the changes the
    // options should make.
    StreamingPreferences expected;
    StreamingPreferences actual;
    // Start away from the defaults, so writes of default values show.
    for (StreamingPreferences* p : {&expected, &actual}) {
        p->packetSize = 1392;
        p->bitrateKbps = 12000;
        // Applied to both objects, so loaded values that the options do not touch must come
        // through the parse unchanged.
        c.before(*p);
    }
    c.expected(expected);
    // Every case expects YUV 4:4:4 off after the parse, whatever was loaded, so this is set here
    // instead of in each case.
    expected.enableYUV444 = false;

    std::vector<std::unique_ptr<QSignalSpy>> spies;
    const QMetaObject* meta = actual.metaObject();
    // methodCount() includes inherited signals, so every signal the object can emit, not only its
    // own, gets a spy.
    for (int i = 0; i < meta->methodCount(); i++) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal) {
            spies.push_back(std::make_unique<QSignalSpy>(&actual, method));
            ASSERT_TRUE(spies.back()->isValid()) << method.methodSignature().constData();
        }
    }
    // Guards against a loop that found almost no signals and so would prove nothing.
    ASSERT_GT(spies.size(), size_t(30));

    StreamCommandLineParser parser;
    // The options are written into actual, the loaded preferences.
    parser.parse(argv({"stream", "desk-pc", "My Game"}) + c.options, &actual);

    EXPECT_EQ(parser.hostArgument(), QStringLiteral("desk-pc"));
    EXPECT_EQ(parser.appArgument(), QStringLiteral("My Game"));

    const QVariantMap want = snapshot(expected);
    const QVariantMap got = snapshot(actual);
    // Only keys in want are compared; both snapshots come from the same class, so they hold the
    // same keys.
    for (auto it = want.cbegin(); it != want.cend(); ++it) {
        EXPECT_EQ(got.value(it.key()), it.value()) << it.key().toStdString();
    }
    for (const auto& spy : spies) {
        EXPECT_EQ(spy->count(), 0) << spy->signal().constData();
    }
    // QSettings() opens the default store named in main(); empty keys show the parse saved
    // nothing.
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Vectors, StreamOptionsTest, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(StreamOptionsPositionals, ActionWordIsAlwaysTheFirstPositional)
{
    // The action word found behind a host: the host is then the action word.
    StreamingPreferences preferences;
    StreamCommandLineParser parser;
    // The first positional is taken as the action word whatever its text, so "desk-pc" is the
    // action and "stream" becomes the host; the option after the positionals still applies.
    parser.parse(argv({"desk-pc", "stream", "My Game", "--fps", "30"}), &preferences);
    EXPECT_EQ(parser.hostArgument(), QStringLiteral("stream"));
    EXPECT_EQ(parser.appArgument(), QStringLiteral("My Game"));
    EXPECT_EQ(preferences.fps, 30);
}

TEST(ActionPositionals, HostPinAndFlags)
{
    ListCommandLineParser list;
    // "-verbose" with one dash is accepted like "--verbose".
    list.parse(argv({"list", "desk-pc", "--csv", "-verbose"}));
    EXPECT_EQ(list.hostArgument(), QStringLiteral("desk-pc"));
    EXPECT_TRUE(list.wantsCsvOutput());
    EXPECT_TRUE(list.wantsVerboseOutput());

    ListCommandLineParser plainList;
    plainList.parse(argv({"list", "desk-pc"}));
    EXPECT_FALSE(plainList.wantsCsvOutput());
    EXPECT_FALSE(plainList.wantsVerboseOutput());

    PairCommandLineParser pair;
    pair.parse(argv({"pair", "10.0.0.5", "--pin", "0042"}));
    EXPECT_EQ(pair.hostArgument(), QStringLiteral("10.0.0.5"));
    // The PIN stays text, so leading zeros are kept.
    EXPECT_EQ(pair.pinArgument(), QStringLiteral("0042"));

    PairCommandLineParser pairWithoutPin;
    pairWithoutPin.parse(argv({"pair", "desk-pc"}));
    // Without --pin the PIN is empty.
    EXPECT_TRUE(pairWithoutPin.pinArgument().isEmpty());

    QuitCommandLineParser quit;
    // The action word matches in capitals while the host keeps its case exactly.
    quit.parse(argv({"QUIT", "Desk-PC"}));
    EXPECT_EQ(quit.hostArgument(), QStringLiteral("Desk-PC"));
}

// ---------------------------------------------------------------------------
// The dialog path: the request handed to the prompt process

class DialogPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh temporary directory for the request and captured files.
        ASSERT_TRUE(m_dir.isValid());
        m_requestFile = m_dir.filePath(QStringLiteral("request.json"));
        qputenv(kRequestFileVariable, m_requestFile.toUtf8());
        qunsetenv(kPromptEndingVariable);
        // main() sets this switch for the whole run; removing it lets the dialog path start the
        // prompt process.
        qunsetenv("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES");
    }

    void TearDown() override
    {
        qunsetenv(kRequestFileVariable);
        qunsetenv(kPromptEndingVariable);
        // Restores main()'s setting so later tests keep to the console.
        qputenv("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES", "1");
    }

    QJsonObject request() const
    {
        QFile file(m_requestFile);
        // A missing file, and also text that is not a JSON object, gives an empty object.
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Runs `action` with `fd` pointed at a file; returns what was written there.
    QByteArray captured(int fd, const std::function<void()>& action)
    {
        // One file per descriptor, so capturing standard error and standard output uses different
        // files.
        const QString path = m_dir.filePath(QStringLiteral("captured-%1").arg(fd));
        // Flushes every C stream first, so output buffered before the call does not land in the
        // file.
        fflush(nullptr);
        // The saved duplicate lets the real descriptor be put back afterwards.
        const int saved = dup(fd);
        FILE* sink = fopen(path.toLocal8Bit().constData(), "w");
        dup2(fileno(sink), fd);
        action();
        // Flushes again so buffered output from the action reaches the file before the descriptor
        // is restored.
        fflush(nullptr);
        dup2(saved, fd);
        close(saved);
        fclose(sink);
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
    QString m_requestFile;
};

TEST_F(DialogPathTest, ErrorShowsTheDialogThenPrintsOnStandardError)
{
    CommandLineParser parser; // installs the catalogue, as during a parse
    const QString text = QStringLiteral("Invalid thing\n\nUsage: kivo");
    const QByteArray err = captured(STDERR_FILENO, [&] { CommandLineParser::displayText(text, true); });

    const QJsonObject req = request();
    // The catalogue installed by the parser gives the Korean title and button text.
    EXPECT_EQ(req.value(QStringLiteral("title")).toString(), QStringLiteral("명령줄 오류"));
    EXPECT_EQ(req.value(QStringLiteral("message")).toString(), text);
    EXPECT_EQ(req.value(QStringLiteral("accept")).toString(), QStringLiteral("확인"));
    EXPECT_EQ(req.value(QStringLiteral("dismiss")).toString(), QString());
    EXPECT_EQ(req.value(QStringLiteral("busy")), QJsonValue(false));
    EXPECT_EQ(req.value(QStringLiteral("scrollable")), QJsonValue(true));
    // No position is sent, so the prompt chooses where the dialog appears.
    EXPECT_FALSE(req.contains(QStringLiteral("x")));
    EXPECT_FALSE(req.contains(QStringLiteral("y")));
    // After the dialog, the same text on the console, with a final line feed.
    EXPECT_EQ(err, text.toUtf8() + '\n');
}

TEST_F(DialogPathTest, HelpShowsTheDialogThenPrintsOnStandardOutput)
{
    CommandLineParser parser;
    const QString text = QStringLiteral("사용법: kivo\n");
    const QByteArray out = captured(STDOUT_FILENO, [&] { CommandLineParser::displayText(text, false); });

    const QJsonObject req = request();
    EXPECT_EQ(req.value(QStringLiteral("title")).toString(), QStringLiteral("명령줄 도움말"));
    EXPECT_EQ(req.value(QStringLiteral("message")).toString(), text);
    EXPECT_EQ(req.value(QStringLiteral("scrollable")), QJsonValue(true));
    // displayText adds no second line feed when the text already ends with one.
    EXPECT_EQ(out, text.toUtf8()); // already ends with a line feed
}

TEST_F(DialogPathTest, EnvironmentSwitchKeepsToTheConsole)
{
    // SetUp removed the switch, so it is set again here.
    qputenv("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES", "1");
    const QByteArray out = captured(STDOUT_FILENO, [] { CommandLineParser::displayText(QStringLiteral("x"), false); });
    // No request file means no prompt process was started.
    EXPECT_FALSE(QFile::exists(m_requestFile));
    EXPECT_EQ(out, QByteArray("x\n"));
}

TEST_F(DialogPathTest, ShowDialogReportsWhetherThePromptRanToItsEnd)
{
    struct Ending {
        const char* value;
        bool shown;
    };
    // Exit codes 10, 11 and 1 all count as shown; only an end by signal gives false.
    for (const Ending& ending : {Ending{"10", true}, Ending{"11", true}, Ending{"1", true}, Ending{"crash", false}}) {
        // Removes the previous round's request, so each round reads only its own.
        QFile::remove(m_requestFile);
        qputenv(kPromptEndingVariable, ending.value);
        EXPECT_EQ(CommandLineParser::showDialog(QStringLiteral("T"), QStringLiteral("M"), false), ending.shown)
            << ending.value;
        const QJsonObject req = request();
        EXPECT_EQ(req.value(QStringLiteral("title")).toString(), QStringLiteral("T"));
        // The scrollable key is sent only when the third argument asks for it; displayText asks
        // for it, this call does not.
        EXPECT_FALSE(req.contains(QStringLiteral("scrollable"))) << ending.value;
    }
}

}

int main(int argc, char** argv)
{
    // Checked before QCoreApplication and gtest start, so a process started as the prompt never
    // runs the tests.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--stream-recovery") == 0) {
            return runFakePrompt();
        }
    }

    // A private settings store: nothing here may write to it.
    QTemporaryDir settingsHome;
    if (!settingsHome.isValid()) {
        // Without a private store the check below could not hold, so the run fails with 2.
        return 2;
    }
    // Set before QCoreApplication and any QSettings, so the default settings store is created
    // under the temporary directory.
    qputenv("XDG_CONFIG_HOME", settingsHome.path().toUtf8());
    // Console output only, unless a DialogPathTest removes the switch.
    qputenv("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES", "1");

    QCoreApplication app(argc, argv);
    // Organization and application names decide the path of the default QSettings() store checked
    // in StreamOptionsTest.
    QCoreApplication::setOrganizationName(QStringLiteral("KiVo Tests"));
    QCoreApplication::setApplicationName(QStringLiteral("cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    ::testing::InitGoogleTest(&argc, argv);
    // The result is kept so the store check below can still run.
    const int result = RUN_ALL_TESTS();
    // Nothing was saved: the settings directory stayed empty.
    if (!QDir(settingsHome.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        // Fails the whole run with 1 even when every test passed.
        fprintf(stderr, "the settings store was written to\n");
        return 1;
    }
    return result;
}
