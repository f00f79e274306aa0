// Runs the real executable with whole argument vectors and compares its exit
// code, standard output and standard error with the expected texts. The
// program always carries its Korean catalogue, so the expected texts are the
// Korean ones. Every run gets its own home, XDG and temporary directories and
// works in an empty directory, so no run sees or touches real settings.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QSettings>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <string>

#if !defined(KIVO_EXECUTABLE) || !defined(KIVO_STREAM_EXECUTABLE)
#error "KIVO_EXECUTABLE and KIVO_STREAM_EXECUTABLE must name the programs under test"
#endif

namespace {

// "{kivo}" in an expected text stands for the path the program was started as.
const QString kProgramToken = QStringLiteral("{kivo}");

// The toolkit's help and version options, as the short option lists show them.
const QString kStandardOptions = QStringLiteral(
    "옵션:\n"
    "  -h, --help     명령줄 옵션 도움말을 표시합니다.\n"
    "  --help-all     Qt 전용 옵션을 포함한 도움말을 표시합니다.\n"
    "  -v, --version  버전 정보를 표시합니다.\n");

// The help without an action; `withoutArguments` says what the program does
// without arguments.
QString globalHelp(const QString& withoutArguments)
{
    return QStringLiteral(
        "사용법: {kivo} [옵션] <action>\n"
        "\n"
        "%2\n"
        "\n"
        "사용 가능한 동작:\n"
        "  list            호스트에서 사용 가능한 앱 목록 표시\n"
        "  quit            현재 실행 중인 앱 종료\n"
        "  stream          앱 스트리밍 시작\n"
        "  pair            새 호스트 페어링\n"
        "\n"
        "동작별 도움말은 'KiVo.exe <action> --help'를 참조하세요.\n"
        "\n"
        "%1"
        "\n"
        "인수:\n"
        "  action         실행할 동작\n").arg(kStandardOptions, withoutArguments);
}

// `kivo`'s: without arguments it is the launcher.
const QString kGlobalHelp = globalHelp(QStringLiteral("인수가 없으면 KiVo를 일반 모드로 시작합니다."));
// The stream program's, started by its own name: without arguments it
// prints this help.
const QString kStreamProgramHelp = globalHelp(QStringLiteral("인수가 없으면 이 도움말을 표시합니다."));

const QString kListHelp = QStringLiteral(
    "사용법: {kivo} [옵션] list <host>\n"
    "\n"
    "지정한 호스트에서 사용 가능한 앱 목록을 표시합니다.\n"
    "\n"
    "%1"
    "  --csv          추가 정보를 포함한 CSV 출력 사용.\n"
    "  --verbose      추가 정보 표시 사용.\n"
    "\n"
    "인수:\n"
    "  list           사용 가능한 앱 목록 표시\n"
    "  host           호스트 컴퓨터 이름, UUID 또는 IP 주소\n").arg(kStandardOptions);

const QString kPairHelp = QStringLiteral(
    "사용법: {kivo} [옵션] pair <host>\n"
    "\n"
    "지정한 호스트와 페어링합니다.\n"
    "\n"
    "%1"
    "  --pin <pin>    사용할 4자리 페어링 PIN 지정.\n"
    "\n"
    "인수:\n"
    "  pair           호스트 페어링\n"
    "  host           호스트 컴퓨터 이름, UUID 또는 IP 주소\n").arg(kStandardOptions);

const QString kQuitHelp = QStringLiteral(
    "사용법: {kivo} [옵션] quit <host>\n"
    "\n"
    "지정한 호스트에서 현재 실행 중인 앱을 종료합니다.\n"
    "\n"
    "%1"
    "\n"
    "인수:\n"
    "  quit           실행 중인 앱 종료\n"
    "  host           호스트 컴퓨터 이름, UUID 또는 IP 주소\n").arg(kStandardOptions);

// The toolkit wraps descriptions at 79 columns; the hidden yuv444 pair is absent.
const QString kStreamHelp = QStringLiteral(
    "사용법: {kivo} [옵션] stream <host> \"<app>\"\n"
    "\n"
    "지정한 앱의 스트리밍을 바로 시작합니다.\n"
    "\n"
    "옵션:\n"
    "  -h, --help                                   명령줄 옵션 도움말을 표시합니다.\n"
    "  --help-all                                   Qt 전용 옵션을 포함한 도움말을 표시합니다.\n"
    "  -v, --version                                버전 정보를 표시합니다.\n"
    "  --720                                        1280x720 해상도 사용.\n"
    "  --1080                                       1920x1080 해상도 사용.\n"
    "  --1440                                       2560x1440 해상도 사용.\n"
    "  --4K                                         3840x2160 해상도 사용.\n"
    "  --resolution <resolution>                    사용할 사용자 지정 <width>x<height> 해상도\n"
    "                                               지정.\n"
    "  --vsync                                      수직 동기화(V-Sync) 사용.\n"
    "  --no-vsync                                   수직 동기화(V-Sync) 사용 안 함.\n"
    "  --fps <fps>                                  사용할 프레임 속도(20, 30 또는 60 FPS) 지정.\n"
    "  --bitrate <bitrate>                          사용할 자동 또는 프리셋 비트레이트(Kbps) 지정.\n"
    "  --packet-size <packet-size>                  사용할 비디오 패킷 크기 지정.\n"
    "  --display-mode <display-mode>                디스플레이 모드 선택:\n"
    "                                               borderless/fullscreen/windowed.\n"
    "  --audio-config <audio-config>                오디오 구성 선택:\n"
    "                                               5.1-surround/7.1-surround/stereo.\n"
    "  --multi-controller                           다중 컨트롤러 지원 사용.\n"
    "  --no-multi-controller                        다중 컨트롤러 지원 사용 안 함.\n"
    "  --quit-after                                 세션 종료 후 앱 종료 사용.\n"
    "  --no-quit-after                              세션 종료 후 앱 종료 사용 안 함.\n"
    "  --absolute-mouse                             원격 데스크톱 최적화 마우스 제어 사용.\n"
    "  --no-absolute-mouse                          원격 데스크톱 최적화 마우스 제어 사용 안 함.\n"
    "  --mouse-buttons-swap                         마우스 왼쪽/오른쪽 버튼 바꾸기 사용.\n"
    "  --no-mouse-buttons-swap                      마우스 왼쪽/오른쪽 버튼 바꾸기 사용 안 함.\n"
    "  --touchscreen-trackpad                       터치스크린 트랙패드 모드 사용.\n"
    "  --no-touchscreen-trackpad                    터치스크린 트랙패드 모드 사용 안 함.\n"
    "  --game-optimization                          게임 최적화 사용.\n"
    "  --no-game-optimization                       게임 최적화 사용 안 함.\n"
    "  --audio-on-host                              호스트 PC에서 오디오 재생 사용.\n"
    "  --no-audio-on-host                           호스트 PC에서 오디오 재생 사용 안 함.\n"
    "  --frame-pacing                               프레임 페이싱 사용.\n"
    "  --no-frame-pacing                            프레임 페이싱 사용 안 함.\n"
    "  --mute-on-focus-loss                         KiVo 창이 포커스를 잃으면 오디오 음소거 사용.\n"
    "  --no-mute-on-focus-loss                      KiVo 창이 포커스를 잃으면 오디오 음소거 사용 안 함.\n"
    "  --background-gamepad                         백그라운드 게임패드 입력 사용.\n"
    "  --no-background-gamepad                      백그라운드 게임패드 입력 사용 안 함.\n"
    "  --reverse-scroll-direction                   스크롤 방향 반전 사용.\n"
    "  --no-reverse-scroll-direction                스크롤 방향 반전 사용 안 함.\n"
    "  --swap-gamepad-buttons                       게임패드 A/B 및 X/Y 버튼 바꾸기(닌텐도 방식)\n"
    "                                               사용.\n"
    "  --no-swap-gamepad-buttons                    게임패드 A/B 및 X/Y 버튼 바꾸기(닌텐도 방식) 사용\n"
    "                                               안 함.\n"
    "  --keep-awake                                 스트리밍 중 디스플레이 절전 방지 사용.\n"
    "  --no-keep-awake                              스트리밍 중 디스플레이 절전 방지 사용 안 함.\n"
    "  --performance-overlay                        성능 오버레이 표시 사용.\n"
    "  --no-performance-overlay                     성능 오버레이 표시 사용 안 함.\n"
    "  --hdr                                        HDR 스트리밍 사용.\n"
    "  --no-hdr                                     HDR 스트리밍 사용 안 함.\n"
    "  --capture-system-keys <capture-system-keys>  시스템 키 조합 캡처 선택:\n"
    "                                               always/fullscreen/never.\n"
    "  --video-codec <video-codec>                  비디오 코덱 선택: AV1/H.264/HEVC/auto.\n"
    "  --video-decoder <video-decoder>              비디오 디코더 선택:\n"
    "                                               auto/hardware/software.\n"
    "\n"
    "인수:\n"
    "  stream                                       스트림 시작\n"
    "  host                                         호스트 컴퓨터 이름, UUID 또는 IP 주소\n"
    "  app                                          스트리밍할 앱\n");

// A usage error: the message, a blank line and the help text.
QString usageError(const QString& message, const QString& help)
{
    return message + QStringLiteral("\n\n") + help;
}

// What "pair" and "quit" print when the host "desk-pc" cannot be found: no
// such name resolves, so the search runs to its limit. The runs shorten the
// actions' limits (10 and 30 seconds) to kSearchLimitMs, which still leaves
// the failed name lookup (a fraction of a second) to come first.
const QString kSearchLimitMs = QStringLiteral("1000");
const QString kSearching = QStringLiteral("Establishing connection to PC...\n");
const QString kDeskPcNotFound = QStringLiteral("desk-pc에 연결하지 못했습니다\n");
// "list" reports in English, exit code -1.
const QString kListDeskPcNotFound = QStringLiteral("Failed to connect to desk-pc\n");
constexpr int kListFailed = 255;

const QStringList kHostAndApp = {QStringLiteral("stream"), QStringLiteral("desk-pc"), QStringLiteral("Steam")};

// Accepted options: the action then looks for the host, which never answers.
// The stream action says on its console what its busy notice shows, in Korean.
const QString kStreamSeeking = QStringLiteral("PC에 연결하는 중...\n");
const QString kStreamHostNotFound = QStringLiteral("desk-pc에 연결하지 못했습니다\n");

QStringList streamWith(const QStringList& options)
{
    return kHostAndApp + options;
}

struct GoldenCase {
    const char* name;
    QStringList args;
    int exitCode;
    QString out;
    QString err;
    // The program the user starts, else the stream program beside it.
    bool launcherProgram = true;
};

void PrintTo(const GoldenCase& c, std::ostream* os)
{
    *os << c.name;
}

const GoldenCase kCases[] = {
    // Action choice.
    // The launcher needs a display: without one it ends at once, its reason
    // only in the log.
    {"NoArgumentsWithoutDisplay", {}, 1, {}, {}},
    // Only the end of the options: the launcher, as without arguments.
    {"EndOfOptionsWithoutDisplay", {"--"}, 1, {}, {}},
    // The stream program is no launcher: without arguments it shows its help,
    // which says so.
    {"StreamProgramWithoutArguments", {}, 0, kStreamProgramHelp, {}, false},
    {"StreamProgramHelp", {"--help"}, 0, kStreamProgramHelp, {}, false},
    {"Help", {"--help"}, 0, kGlobalHelp, {}},
    {"SingleDashHelp", {"-help"}, 0, kGlobalHelp, {}},
    {"Version", {"--version"}, 0, QStringLiteral("Ki:VO 카노비 6.5.27\n"), {}},
    {"OptionWithoutAction", {"--csv"}, 1, {}, usageError(QStringLiteral("알 수 없는 옵션: csv"), kGlobalHelp)},
    {"NoActionWord", {"desk-pc", "connect"}, 1, {}, usageError(QStringLiteral("잘못된 동작"), kGlobalHelp)},
    {"ActionInCapitals", {"LIST", "desk-pc"}, kListFailed, {}, kListDeskPcNotFound},
    // The action's parser takes the second positional argument as the host.
    {"HostBeforeAction", {"desk-pc", "pair"}, 1, kSearching, QStringLiteral("pair에 연결하지 못했습니다\n")},
    {"OptionsAroundAction", {"--verbose", "list", "--csv", "desk-pc"}, kListFailed, kSearching,
     kListDeskPcNotFound},

    // list
    {"ListHelpWithoutHost", {"list", "--help"}, 0, kListHelp, {}},
    {"ListWithoutHost", {"list"}, 1, {}, usageError(QStringLiteral("호스트가 지정되지 않았습니다"), kListHelp)},
    {"ListUnknownOptionBeatsHelp",
     {"list", "--help", "--bogus"},
     1,
     {},
     usageError(QStringLiteral("알 수 없는 옵션 'bogus'."), kListHelp)},
    {"ListValueAfterSwitch",
     {"list", "desk-pc", "--csv=yes"},
     1,
     {},
     usageError(QStringLiteral("'--csv' 뒤에 예상하지 못한 값이 있습니다."), kListHelp)},

    // pair
    {"PairHelp", {"pair", "-h"}, 0, kPairHelp, {}},
    {"PairPinTooLong",
     {"pair", "desk-pc", "--pin", "12345"},
     1,
     {},
     usageError(QStringLiteral("PIN은 4자리여야 합니다"), kPairHelp)},
    {"PairPinTooShort",
     {"pair", "desk-pc", "--pin", "123"},
     1,
     {},
     usageError(QStringLiteral("PIN은 4자리여야 합니다"), kPairHelp)},
    {"PairPinOfLettersPasses", {"pair", "desk-pc", "--pin", "abcd"}, 1, kSearching, kDeskPcNotFound},
    {"PairPinWithoutValue",
     {"pair", "desk-pc", "--pin"},
     1,
     {},
     usageError(QStringLiteral("'--pin' 뒤에 값이 없습니다."), kPairHelp)},

    // quit
    {"QuitHelp", {"quit", "--help"}, 0, kQuitHelp, {}},
    {"QuitWithoutHost", {"quit"}, 1, {}, usageError(QStringLiteral("호스트가 지정되지 않았습니다"), kQuitHelp)},
    {"QuitWithHost", {"quit", "desk-pc"}, 1, kSearching, kDeskPcNotFound},

    // stream
    {"StreamHelp", {"stream", "--help"}, 0, kStreamHelp, {}},
    {"StreamHelpAll", {"stream", "--help-all"}, 0, kStreamHelp, {}},
    {"StreamWithoutApp",
     {"stream", "desk-pc"},
     1,
     {},
     usageError(QStringLiteral("앱이 지정되지 않았습니다"), kStreamHelp)},
    {"StreamLowerCase4k",
     streamWith({"--4k"}),
     1,
     {},
     usageError(QStringLiteral("알 수 없는 옵션 '4k'."), kStreamHelp)},
    {"StreamSizeWithCapitalX", streamWith({"--resolution", "1920X1080"}), 1, kStreamSeeking, kStreamHostNotFound},
    {"StreamSizeNotWxH",
     streamWith({"--resolution", "4k"}),
     1,
     {},
     usageError(QStringLiteral("잘못된 resolution 형식: 4k"), kStreamHelp)},
    {"StreamBadFpsBeatsHelp",
     streamWith({"--fps", "45", "--help"}),
     1,
     {},
     usageError(QStringLiteral("프레임 속도는 20, 30, 60 FPS 중 하나여야 합니다."), kStreamHelp)},
    {"StreamFpsNotANumber",
     streamWith({"--fps", "sixty"}),
     1,
     {},
     usageError(QStringLiteral("잘못된 fps 값: sixty"), kStreamHelp)},
    {"StreamBitrateNotSupported",
     streamWith({"--bitrate", "12345"}),
     1,
     {},
     usageError(QStringLiteral("비트레이트는 자동값 또는 지원되는 프리셋 값이어야 합니다."), kStreamHelp)},
    {"StreamPacketSize1023",
     streamWith({"--packet-size", "1023"}),
     1,
     {},
     usageError(QStringLiteral("패킷 크기는 1024바이트보다 커야 합니다"), kStreamHelp)},
    {"StreamPacketSize1024", streamWith({"--packet-size", "1024"}), 1, kStreamSeeking, kStreamHostNotFound},
    {"StreamCodecInOtherCase", streamWith({"--video-codec", "hevc", "--video-decoder", "HARDWARE"}), 1, kStreamSeeking,
     kStreamHostNotFound},
    {"StreamCodecUnknown",
     streamWith({"--video-codec", "VP9"}),
     1,
     {},
     usageError(QStringLiteral("잘못된 video-codec 선택: VP9"), kStreamHelp)},
    {"StreamVsyncThenNoVsync", streamWith({"--vsync", "--no-vsync"}), 1, kStreamSeeking, kStreamHostNotFound},
    {"StreamNoVsyncThenVsync", streamWith({"--no-vsync", "--vsync"}), 1, kStreamSeeking, kStreamHostNotFound},
    {"StreamYuv444Refused",
     streamWith({"--yuv444"}),
     1,
     {},
     usageError(QStringLiteral("YUV 4:4:4는 꺼짐으로 고정되어 있습니다."), kStreamHelp)},
    {"StreamNoYuv444Accepted", streamWith({"--no-yuv444"}), 1, kStreamSeeking, kStreamHostNotFound},
};

// Lines of the log sink ("hh:mm:ss - Qt ...", "... - SDL ...", "... - FFmpeg: ...")
// share standard error with the command line's own output.
QString withoutLogLines(const QString& text)
{
    static const QRegularExpression logLine(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d - (Qt|SDL|FFmpeg)\\b[^\\n]*\\n"),
                                            QRegularExpression::MultilineOption);
    return QString(text).remove(logLine);
}

class CommandLineGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CommandLineGoldenTest, PrintsAndExitsAsExpected)
{
    const GoldenCase& c = GetParam();
    const QString program =
        c.launcherProgram ? QStringLiteral(KIVO_EXECUTABLE) : QStringLiteral(KIVO_STREAM_EXECUTABLE);

    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir dir(root.path());
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp", "work"}) {
        ASSERT_TRUE(dir.mkdir(QLatin1String(sub)));
    }
    ASSERT_TRUE(QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES"), QStringLiteral("1"));
    env.remove(QStringLiteral("KIVO_SENTRY_DIAGNOSTIC_ONLY"));
    // A host that cannot be found leads to the network diagnostics; they stay
    // on loopback, and no prompt dialog can show without a display.
    env.insert(QStringLiteral("KIVO_STUN_SERVER"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("KIVO_CONNECTION_TEST_SERVER"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("KIVO_TEST_HOST_SEARCH_MS"), kSearchLimitMs);
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));

    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir.filePath(QStringLiteral("work")));
    process.start(program, c.args);
    ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(60000)) << "the program did not end";

    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = withoutLogLines(QString::fromUtf8(process.readAllStandardError()));

    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), c.exitCode);
    EXPECT_EQ(out.toStdString(), QString(c.out).replace(kProgramToken, program).toStdString());
    EXPECT_EQ(err.toStdString(), QString(c.err).replace(kProgramToken, program).toStdString());

    // The options of a run are never saved: the only keys a run may leave in
    // the settings store are the client identity's.
    QDirIterator files(dir.filePath(QStringLiteral("config")), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QSettings store(file, QSettings::IniFormat);
        QStringList keys = store.allKeys();
        keys.removeAll(QStringLiteral("certificate"));
        keys.removeAll(QStringLiteral("key"));
        if (c.launcherProgram && (c.args.isEmpty() || c.args == QStringList{QStringLiteral("--")})) {
            // The launcher's rental service client marks its run, and its
            // close hook marks the run's orderly end.
            EXPECT_EQ(store.value(QStringLiteral("kivoLifecycle/runActive")).toString(), QStringLiteral("false"));
            keys.removeAll(QStringLiteral("kivoLifecycle/runActive"));
        }
        EXPECT_TRUE(keys.isEmpty()) << file.toStdString() << ": " << keys.join(u' ').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, CommandLineGoldenTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                             return std::string(info.param.name);
                         });

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
