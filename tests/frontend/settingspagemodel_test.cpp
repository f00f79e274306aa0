// The settings page model: the rows built from the preferences, the apply of
// every setting key against a private settings store, and the round trip of a
// change through the store into a new process.

#include "frontend/settingspagemodel.h"
#include "settings/streamingpreferences.h"
#include "support/qt_printers.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kivo_frontend::SettingOutcome;
using kivo_frontend::SettingsPageModel;
using kivo_launcher::SettingRow;

// Environment variable that carries the store folder to a child copy of this binary. When the
// variable is set, the binary switches into read-back mode (see kIsReadBackChild).
// ChangedSettingIsReadBackByANewProcess sets it to the parent's temporary folder.
constexpr char kChildStoreVariable[] = "KIVO_SETTINGS_READBACK_STORE";

// Points every QSettings created later at an INI store under dir. The organisation and application
// names fix the file name inside that folder. User scope goes to dir itself, and system scope goes
// to a "system" subfolder, so neither scope can reach settings outside the test folder. The path
// is fixed when a QSettings is constructed, so this must run before any QSettings is made.
void useStore(const QString& dir)
{
    QCoreApplication::setOrganizationName(QStringLiteral("KivoTest"));
    QCoreApplication::setApplicationName(QStringLiteral("SettingsPage"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir);
    // System scope is redirected as well, so fallback lookups that miss the user file cannot pick
    // up machine-wide values.
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, dir + QStringLiteral("/system"));
}

// Started again as a child with the store's folder in the environment, the
// binary loads the preferences from there, prints the page's rows (one
// "key=checked|value" line each) and ends before any test runs.
const bool kIsReadBackChild = [] {
    // Runs during static initialisation, before main and before gtest starts. Without the variable
    // the lambda returns false and the binary runs its tests as usual.
    const char* dir = std::getenv(kChildStoreVariable);
    if (dir == nullptr) {
        return false;
    }
    // Same organisation and application names as the parent, so the child opens the exact INI file
    // the parent wrote.
    useStore(QString::fromUtf8(dir));
    StreamingPreferences prefs;
    prefs.reload();
    for (const SettingRow& row : SettingsPageModel(prefs).buildRows()) {
        // Heading and info rows have empty keys (see kDefaultPage) and are skipped. A checked bool
        // row prints, for example, "swapFaceButtons=checked|", with nothing after the bar because
        // bool rows carry an empty value.
        if (!row.key.empty()) {
            std::printf("%s=%s|%s\n", row.key.c_str(), row.checked ? "checked" : "unchecked", row.value.c_str());
        }
    }
    std::fflush(stdout);
    // _exit skips static destructors and atexit handlers, so gtest never starts in the child. It
    // also does not flush stdio buffers, which is why the fflush above is needed; without it the
    // parent could read empty output.
    _exit(0);
}();

// Every preference the page shows or sets.
#define KIVO_PAGE_PREFERENCES(X)                                                                                      \
    X(width) X(height) X(fps) X(bitrateKbps) X(enableVsync) X(framePacing) X(gameOptimizations) X(playAudioOnHost)   \
        X(multiController) X(enableMdns) X(absoluteMouseMode) X(absoluteTouchMode) X(connectionWarnings)            \
            X(richPresence) X(gamepadMouse) X(detectNetworkBlocking) X(showPerformanceOverlay) X(swapMouseButtons)  \
                X(muteOnFocusLoss) X(backgroundGamepad) X(reverseScrollDirection) X(swapFaceButtons) X(keepAwake)   \
                    X(audioConfig) X(videoCodecConfig) X(enableHdr) X(enableYUV444) X(videoDecoderSelection)        \
                        X(windowMode) X(uiDisplayMode) X(captureSysKeysMode) X(strictVirtualUsb) X(alwaysOnTop)

// Plain copy of every preference in KIVO_PAGE_PREFERENCES, each member typed like its
// StreamingPreferences counterpart. It lets a before-and-after state be held and compared without
// touching the QObject. Adding a name to the macro list updates the declaration, the copy and the
// comparison together.
struct Fields {
#define KIVO_DECLARE(name) decltype(StreamingPreferences::name) name;
    KIVO_PAGE_PREFERENCES(KIVO_DECLARE)
#undef KIVO_DECLARE

    static Fields of(const StreamingPreferences& p)
    {
        // Default-initialised, but the macro below assigns every listed member, so no member is
        // read before it is set.
        Fields f;
#define KIVO_COPY(name) f.name = p.name;
        KIVO_PAGE_PREFERENCES(KIVO_COPY)
#undef KIVO_COPY
        return f;
    }
};

// One non-fatal EXPECT_EQ per field, so every preference that differs is reported rather than only
// the first. Each failure is tagged with the case text and, through the #name stringising, with
// the field name.
void expectFields(const Fields& actual, const Fields& expected, const std::string& where)
{
#define KIVO_COMPARE(name) EXPECT_EQ(actual.name, expected.name) << where << ": " #name;
    KIVO_PAGE_PREFERENCES(KIVO_COMPARE)
#undef KIVO_COMPARE
}

// Each test gets its own empty temporary folder as the settings store, plus a fresh
// StreamingPreferences reloaded from it, so tests start from defaults and cannot see each other's
// writes.
class SettingsModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stops the test before useStore is pointed at a folder that could not be created.
        ASSERT_TRUE(m_dir.isValid());
        useStore(m_dir.path());
        // Constructed after useStore, so its reload reads the empty temporary store.
        prefs = std::make_unique<StreamingPreferences>();
        prefs->reload();
    }

    // Whether anything has been written to the store.
    static bool storeIsEmpty() { return QSettings().allKeys().isEmpty(); }

    // Linear search by exact key; the first match wins. On a miss it records a non-fatal failure
    // and returns a shared default row, so callers can still read fields and the test carries on.
    static const SettingRow& rowOf(const std::vector<SettingRow>& rows, std::string_view key)
    {
        for (const SettingRow& row : rows) {
            if (row.key == key) {
                return row;
            }
        }
        // Function-local static: the reference returned to the caller stays valid after return,
        // unlike a reference to a local.
        static const SettingRow none;
        ADD_FAILURE() << "no row " << key;
        return none;
    }

    // Declared before prefs, and members are destroyed in reverse order, so prefs is released
    // before the folder is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<StreamingPreferences> prefs;
};

// One applySetting call: the key and value as the page sends them, and the outcome expected. It
// also holds how the expected Fields differ from the starting ones, and an optional adjustment of
// the preferences before the call.
struct ApplyCase {
    const char* key;
    const char* value;
    SettingOutcome outcome;
    // The expected preferences, from those before the call.
    std::function<void(Fields&)> expect;
    // Preferences before the call (after the defaults).
    std::function<void(StreamingPreferences&)> given = {};
};

using P = StreamingPreferences;

// Built once and shared. ApplyChanges... runs every case, and EveryKeyOfThePageIsApplied collects
// the keys of the Saved cases as coverage.
const std::vector<ApplyCase>& applyCases()
{
    static const std::vector<ApplyCase> cases = {
        {"alwaysOnTop", "true", SettingOutcome::Saved, [](Fields& f) { f.alwaysOnTop = true; }},
        {"alwaysOnTop", "True", SettingOutcome::Saved, [](Fields& f) { f.alwaysOnTop = false; },
         [](P& p) { p.alwaysOnTop = true; }},
        {"strictVirtualUsb", "true", SettingOutcome::Saved, [](Fields& f) { f.strictVirtualUsb = true; }},
        {"resolution", "1280x720", SettingOutcome::Saved,
         [](Fields& f) {
             // A new size recomputes the automatic bitrate for that size at the current 60 fps,
             // the default shown in kDefaultPage. The "unchanged", non-numeric, empty, blank and
             // zero-width cases that follow are Saved but change no field.
             f.width = 1280;
             f.height = 720;
             f.bitrateKbps = P::getAutomaticBitrate(1280, 720, 60);
         }},
        // Unchanged size: nothing recomputed, yet saved.
        {"resolution", "1920x1080", SettingOutcome::Saved, [](Fields&) {}},
        {"resolution", "wide", SettingOutcome::Saved, [](Fields&) {}},
        {"resolution", "", SettingOutcome::Saved, [](Fields&) {}},
        {"resolution", "  ", SettingOutcome::Saved, [](Fields&) {}},
        {"resolution", "0x720", SettingOutcome::Saved, [](Fields&) {}},
        {"customResolution", " 1600 \u00D7 900 ", SettingOutcome::Saved,
         [](Fields& f) {
             // Surrounding blanks, spaces around the separator and a multiplication sign are all
             // accepted. Width and height are parsed the same way, and the bitrate is recomputed
             // at 60 fps.
             f.width = 1600;
             f.height = 900;
             f.bitrateKbps = P::getAutomaticBitrate(1600, 900, 60);
         }},
        {"customResolution", "8192X8192", SettingOutcome::Saved,
         [](Fields& f) {
             // 8192 on both axes is accepted, so the upper bound is inclusive; an upper-case X
             // also works as the separator.
             f.width = 8192;
             f.height = 8192;
             f.bitrateKbps = P::getAutomaticBitrate(8192, 8192, 60);
         }},
        {"customResolution", "256x256", SettingOutcome::Saved,
         [](Fields& f) {
             // 256 is accepted, so the lower bound is inclusive. The Rejected cases below each
             // step just outside the range on one axis, or give an empty or overflowing number,
             // and leave every field as it was.
             f.width = 256;
             f.height = 256;
             f.bitrateKbps = P::getAutomaticBitrate(256, 256, 60);
         }},
        {"customResolution", "100x100", SettingOutcome::Rejected, [](Fields&) {}},
        {"customResolution", "8193x1000", SettingOutcome::Rejected, [](Fields&) {}},
        {"customResolution", "1920x255", SettingOutcome::Rejected, [](Fields&) {}},
        {"customResolution", "", SettingOutcome::Rejected, [](Fields&) {}},
        {"customResolution", "99999999999x1080", SettingOutcome::Rejected, [](Fields&) {}},
        {"fps", "30", SettingOutcome::Saved,
         [](Fields& f) {
             // Only 30 is taken among these values: the bitrate is recomputed for the default
             // 1920x1080 at 30 fps. 45, 120 and an empty value are Ignored, which writes nothing
             // to the store.
             f.fps = 30;
             f.bitrateKbps = P::getAutomaticBitrate(1920, 1080, 30);
         }},
        {"fps", "45", SettingOutcome::Ignored, [](Fields&) {}},
        {"fps", "120", SettingOutcome::Ignored, [](Fields&) {}},
        {"fps", "", SettingOutcome::Ignored, [](Fields&) {}},
        {"windowMode", "전체 화면", SettingOutcome::Saved, [](Fields& f) { f.windowMode = P::WM_FULLSCREEN; }},
        {"windowMode", "테두리 없는 창", SettingOutcome::Saved,
         [](Fields& f) { f.windowMode = P::WM_FULLSCREEN_DESKTOP; }},
        {"windowMode", "Fullscreen", SettingOutcome::Saved, [](Fields&) {}},
        {"enableVsync", "false", SettingOutcome::Saved, [](Fields& f) { f.enableVsync = false; }},
        {"framePacing", "true", SettingOutcome::Saved, [](Fields& f) { f.framePacing = true; }},
        {"framePacing", "true", SettingOutcome::Unknown, [](Fields&) {}, [](P& p) { p.enableVsync = false; }},
        {"audioConfig", "7.1 서라운드", SettingOutcome::Saved, [](Fields& f) { f.audioConfig = P::AC_71_SURROUND; }},
        {"audioConfig", "5.1", SettingOutcome::Saved, [](Fields&) {}},
        {"muteHost", "true", SettingOutcome::Saved, [](Fields& f) { f.playAudioOnHost = false; },
         [](P& p) { p.playAudioOnHost = true; }},
        {"muteHost", "false", SettingOutcome::Saved, [](Fields& f) { f.playAudioOnHost = true; }},
        {"muteOnFocusLoss", "false", SettingOutcome::Saved, [](Fields& f) { f.muteOnFocusLoss = false; }},
        {"gameOptimizations", "false", SettingOutcome::Saved, [](Fields& f) { f.gameOptimizations = false; }},
        {"uiDisplayMode", "최대화", SettingOutcome::Saved, [](Fields& f) { f.uiDisplayMode = P::UI_MAXIMIZED; }},
        {"connectionWarnings", "false", SettingOutcome::Saved, [](Fields& f) { f.connectionWarnings = false; }},
        {"richPresence", "false", SettingOutcome::Saved, [](Fields& f) { f.richPresence = false; }},
        {"keepAwake", "false", SettingOutcome::Saved, [](Fields& f) { f.keepAwake = false; }},
        {"absoluteMouseMode", "false", SettingOutcome::Saved, [](Fields& f) { f.absoluteMouseMode = false; }},
        {"captureSysKeysMode", "항상", SettingOutcome::Saved, [](Fields& f) { f.captureSysKeysMode = P::CSK_ALWAYS; }},
        {"touchTrackpad", "true", SettingOutcome::Saved, [](Fields& f) { f.absoluteTouchMode = false; }},
        {"touchTrackpad", "false", SettingOutcome::Saved, [](Fields& f) { f.absoluteTouchMode = true; },
         [](P& p) { p.absoluteTouchMode = false; }},
        {"swapMouseButtons", "true", SettingOutcome::Saved, [](Fields& f) { f.swapMouseButtons = true; }},
        {"reverseScrollDirection", "true", SettingOutcome::Saved, [](Fields& f) { f.reverseScrollDirection = true; }},
        {"swapFaceButtons", "true", SettingOutcome::Saved, [](Fields& f) { f.swapFaceButtons = true; }},
        {"singleController", "true", SettingOutcome::Saved, [](Fields& f) { f.multiController = false; }},
        {"gamepadMouse", "false", SettingOutcome::Saved, [](Fields& f) { f.gamepadMouse = false; }},
        {"backgroundGamepad", "true", SettingOutcome::Saved, [](Fields& f) { f.backgroundGamepad = true; }},
        {"videoDecoderSelection", "소프트웨어 디코딩 강제", SettingOutcome::Saved,
         [](Fields& f) { f.videoDecoderSelection = P::VDS_FORCE_SOFTWARE; }},
        {"videoCodecConfig", "AV1", SettingOutcome::Saved, [](Fields& f) { f.videoCodecConfig = P::VCC_FORCE_AV1; }},
        {"videoCodecConfig", "HEVC", SettingOutcome::Saved, [](Fields& f) { f.videoCodecConfig = P::VCC_FORCE_HEVC; }},
        {"videoCodecConfig", "자동", SettingOutcome::Saved, [](Fields& f) { f.videoCodecConfig = P::VCC_AUTO; },
         [](P& p) { p.videoCodecConfig = P::VCC_FORCE_H264; }},
        {"enableHdr", "true", SettingOutcome::Saved, [](Fields& f) { f.enableHdr = true; }},
        {"enableMdns", "false", SettingOutcome::Saved, [](Fields& f) { f.enableMdns = false; }},
        {"detectNetworkBlocking", "false", SettingOutcome::Saved, [](Fields& f) { f.detectNetworkBlocking = false; }},
        {"showPerformanceOverlay", "true", SettingOutcome::Saved, [](Fields& f) { f.showPerformanceOverlay = true; }},
        // Shown, never switchable.
        {"enableYUV444", "true", SettingOutcome::Unknown, [](Fields&) {}},
        // Keys are compared exactly.
        {"AlwaysOnTop", "true", SettingOutcome::Unknown, [](Fields&) {}},
        {"", "true", SettingOutcome::Unknown, [](Fields&) {}},
    };
    // The reference stays valid for the whole run because the vector is static.
    return cases;
}

TEST_F(SettingsModelTest, ApplyChangesOnlyItsPreferenceAndSavesAsTheKeyRequires)
{
    // Each case starts clean: the store is cleared and the preferences rebuilt and reloaded, so a
    // value saved by one case cannot leak into the next.
    for (const ApplyCase& c : applyCases()) {
        const std::string where = std::string(c.key) + " = \"" + c.value + "\"";
        SCOPED_TRACE(where);
        QSettings().clear();
        prefs = std::make_unique<StreamingPreferences>();
        prefs->reload();
        if (c.given) {
            c.given(*prefs);
        }
        // What the store would hold, so an untouched preference reloads the same.
        prefs->normalizeFpsAndBitrate();
        // Snapshot taken before the call; the case's expect lambda then edits only the fields the
        // call should change.
        Fields expected = Fields::of(*prefs);
        c.expect(expected);

        std::vector<QString> warnings;
        SettingsPageModel::Hooks hooks;
        // Collects warning titles. Only Rejected outcomes should produce one, checked below.
        hooks.warn = [&warnings](const QString& title) { warnings.push_back(title); };
        SettingsPageModel model(*prefs, hooks);
        // Both flags are cleared, so the checks below see only what applySetting itself set.
        model.settingsDirty = false;
        model.statusDirty = false;
        // Fields are written directly: no change signal is raised.
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        // Spies on every signal StreamingPreferences declares itself; starting at methodOffset
        // skips QObject's own signals. All counts must stay zero.
        const QMetaObject* meta = prefs->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); i++) {
            if (meta->method(i).methodType() == QMetaMethod::Signal) {
                spies.push_back(std::make_unique<QSignalSpy>(prefs.get(), meta->method(i)));
            }
        }
        // Without this guard, finding no signals would make the zero-count checks pass vacuously.
        ASSERT_FALSE(spies.empty());

        EXPECT_EQ(model.applySetting(c.key, c.value), c.outcome);
        for (const auto& spy : spies) {
            EXPECT_EQ(spy->count(), 0) << spy->signal().toStdString();
        }
        expectFields(Fields::of(*prefs), expected, where);

        // Saved and Rejected both mark the settings and status for a rebuild; Ignored and Unknown
        // leave both flags false.
        const bool saved = c.outcome == SettingOutcome::Saved;
        const bool rebuild = saved || c.outcome == SettingOutcome::Rejected;
        EXPECT_EQ(model.settingsDirty, rebuild);
        EXPECT_EQ(model.statusDirty, rebuild);
        // Exactly one warning per rejected case and none otherwise. Every rejection in the table
        // carries the same fixed title.
        EXPECT_EQ(warnings.size(), c.outcome == SettingOutcome::Rejected ? 1u : 0u);
        if (c.outcome == SettingOutcome::Rejected && !warnings.empty()) {
            EXPECT_EQ(warnings[0], QStringLiteral("가로와 세로가 각각 256~8192인 해상도를 입력하세요."));
        }
        // The store was cleared before the case, so it stays empty unless the outcome is Saved.
        // That proves Ignored, Rejected and Unknown write nothing.
        EXPECT_EQ(storeIsEmpty(), !saved);
        if (saved) {
            // A separate object reloaded from the store, so the comparison checks what was
            // persisted rather than what is in memory. The normalisation above keeps untouched
            // fields equal after this reload.
            StreamingPreferences stored;
            stored.reload();
            expectFields(Fields::of(stored), expected, where + " (stored)");
        }
    }
}

TEST_F(SettingsModelTest, EveryKeyOfThePageIsApplied)
{
    // Keys that have at least one Saved case in the table.
    std::set<std::string> covered;
    for (const ApplyCase& c : applyCases()) {
        if (c.outcome == SettingOutcome::Saved) {
            covered.insert(c.key);
        }
    }
    // Every enabled row that has a key needs an applying case. The disabled enableYUV444 row is
    // excluded, since its case expects Unknown.
    for (const SettingRow& row : SettingsPageModel(*prefs).buildRows()) {
        if (!row.key.empty() && row.enabled) {
            EXPECT_TRUE(covered.count(row.key)) << row.key << " has no applying case";
        }
    }
}

TEST_F(SettingsModelTest, DiscoveryChangeRestartsOnlyRunningPolling)
{
    // Runs once with polling off and once with it on, reusing the fixture's prefs and store.
    for (const bool polling : {false, true}) {
        int restarts = 0;
        std::optional<bool> storedWhenRestarted;
        SettingsPageModel::Hooks hooks;
        hooks.hostPollingActive = [polling] { return polling; };
        // Captures the counter and the optional by reference; both outlive the model built in the
        // same iteration.
        hooks.restartHostPolling = [&] {
            restarts++;
            // The restarted poll reads the saved setting.
            storedWhenRestarted = QSettings().value("mdns").toBool();
        };
        SettingsPageModel model(*prefs, hooks);
        EXPECT_EQ(model.applySetting("enableMdns", "false"), SettingOutcome::Saved);
        EXPECT_EQ(restarts, polling ? 1 : 0);
        EXPECT_EQ(storedWhenRestarted, polling ? std::optional<bool>(false) : std::nullopt);
        // Restores the field, so the second round again changes enableMdns from true to false.
        prefs->enableMdns = true;
    }
}

// One expected row of the page.
struct RowSnapshot {
    // Field-for-field expectation for a SettingRow, compared in order by DefaultPageSnapshot.
    const char* kind;
    const char* key;
    const char* label;
    const char* value;
    bool checked;
    bool enabled;
    // -1 for rows that are not choices; for a choice row it indexes options, and that option must
    // equal value.
    int currentIndex;
    // Only the number of options is checked, not their texts.
    size_t options;
    int tooltipMs;
    // Stands for a non-empty description; the text itself is checked in other tests.
    bool hasTooltip;
    // "*bitrate*" is a marker: the expected detail is built from the computed bitrate instead of a
    // fixed text.
    const char* detail;
};

// The page with the default preferences: 38 rows, "입력" at 20.
const RowSnapshot kDefaultPage[] = {
    {"heading", "", "원격 화면", "", false, true, -1, 0, 0, false, ""},
    {"bool", "alwaysOnTop", "원격 화면 항상 맨 위에 표시", "", false, true, -1, 0, 10000, true, ""},
    {"bool", "strictVirtualUsb", "강력 가상 USB 모드", "", false, true, -1, 0, 10000, true, ""},
    {"choice", "resolution", "해상도", "1920x1080", false, true, 1, 2, 0, false, ""},
    {"text", "customResolution", "사용자 지정 해상도", "1920x1080", false, true, -1, 0, 0, false, "가로x세로 · 256~8192"},
    {"choice", "fps", "프레임 (FPS)", "60", false, true, 2, 3, 0, false, ""},
    {"info", "", "비트레이트", "", false, true, -1, 0, 0, false, "*bitrate*"},
    {"choice", "windowMode", "화면 모드", "창 모드", false, true, 2, 3, 0, true, ""},
    {"bool", "enableVsync", "V-Sync", "", true, true, -1, 0, 0, true, ""},
    {"bool", "framePacing", "프레임 페이싱", "", false, true, -1, 0, 0, true, ""},
    {"heading", "", "오디오", "", false, true, -1, 0, 0, false, ""},
    {"choice", "audioConfig", "오디오 구성", "스테레오", false, true, 0, 3, 0, false, ""},
    {"bool", "muteHost", "원격 PC 스피커 음소거", "", true, true, -1, 0, 0, true, ""},
    {"bool", "muteOnFocusLoss", "창이 비활성화되면 음소거", "", true, true, -1, 0, 0, true, ""},
    {"heading", "", "호스트 및 UI", "", false, true, -1, 0, 0, false, ""},
    {"bool", "gameOptimizations", "게임 최적화 설정", "", true, true, -1, 0, 0, false, ""},
    {"choice", "uiDisplayMode", "시작 화면 모드", "창 모드", false, true, 0, 3, 0, false, ""},
    {"bool", "connectionWarnings", "연결 경고 표시", "", true, true, -1, 0, 0, false, ""},
    {"bool", "richPresence", "Discord Rich Presence", "", true, true, -1, 0, 0, true, ""},
    {"bool", "keepAwake", "스트리밍 중 화면 꺼짐 방지", "", true, true, -1, 0, 0, true, ""},
    {"heading", "", "입력", "", false, true, -1, 0, 0, false, ""},
    {"bool", "absoluteMouseMode", "원격 데스크톱 마우스 모드", "", true, true, -1, 0, 10000, true, ""},
    {"choice", "captureSysKeysMode", "시스템 단축키 캡처", "사용 안 함", false, true, 0, 3, 10000, true, ""},
    {"bool", "touchTrackpad", "터치스크린을 트랙패드로 사용", "", false, true, -1, 0, 0, true, ""},
    {"bool", "swapMouseButtons", "마우스 좌우 버튼 바꾸기", "", false, true, -1, 0, 0, false, ""},
    {"bool", "reverseScrollDirection", "스크롤 방향 반전", "", false, true, -1, 0, 0, false, ""},
    {"bool", "swapFaceButtons", "A/B, X/Y 버튼 바꾸기", "", false, true, -1, 0, 0, true, ""},
    {"bool", "singleController", "단일 컨트롤러 모드", "", false, true, -1, 0, 0, true, ""},
    {"bool", "gamepadMouse", "게임패드 마우스 모드", "", true, true, -1, 0, 0, true, ""},
    {"bool", "backgroundGamepad", "백그라운드 게임패드 입력", "", false, true, -1, 0, 0, true, ""},
    {"heading", "", "고급", "", false, true, -1, 0, 0, false, ""},
    {"choice", "videoDecoderSelection", "비디오 디코더", "자동", false, true, 0, 3, 0, false, ""},
    {"choice", "videoCodecConfig", "비디오 코덱", "자동", false, true, 0, 4, 0, false, ""},
    {"bool", "enableHdr", "HDR", "", false, true, -1, 0, 0, true, ""},
    {"bool", "enableYUV444", "YUV 4:4:4 (꺼짐)", "", false, false, -1, 0, 0, true, ""},
    {"bool", "enableMdns", "로컬 네트워크 PC 자동 검색", "", true, true, -1, 0, 0, false, ""},
    {"bool", "detectNetworkBlocking", "네트워크 차단 감지", "", true, true, -1, 0, 0, false, ""},
    {"bool", "showPerformanceOverlay", "성능 통계 표시", "", false, true, -1, 0, 0, true, ""},
};

TEST_F(SettingsModelTest, DefaultPageSnapshot)
{
    const std::vector<SettingRow> rows = SettingsPageModel(*prefs).buildRows();
    // Fatal on a size mismatch, so indexing kDefaultPage by row position below cannot run past the
    // table.
    ASSERT_EQ(rows.size(), std::size(kDefaultPage));
    for (size_t i = 0; i < rows.size(); i++) {
        const RowSnapshot& want = kDefaultPage[i];
        const SettingRow& row = rows[i];
        // Each failure names the row index and its expected label.
        SCOPED_TRACE("row " + std::to_string(i) + " " + want.label);
        EXPECT_EQ(row.kind, want.kind);
        EXPECT_EQ(row.key, want.key);
        EXPECT_EQ(row.label, want.label);
        EXPECT_EQ(row.value, want.value);
        EXPECT_EQ(row.checked, want.checked);
        EXPECT_EQ(row.enabled, want.enabled);
        EXPECT_EQ(row.currentIndex, want.currentIndex);
        EXPECT_EQ(row.options.size(), want.options);
        EXPECT_EQ(row.tooltipMs, want.tooltipMs);
        EXPECT_EQ(!row.description.empty(), want.hasTooltip) << row.description;
        // The automatic bitrate comes from the preferences, so the expected detail text is built
        // from prefs->bitrateKbps.
        if (std::string_view(want.detail) == "*bitrate*") {
            EXPECT_EQ(row.detail, "자동 설정 · 기준 " + std::to_string(prefs->bitrateKbps) + " Kbps");
        } else {
            EXPECT_EQ(row.detail, want.detail);
        }
        // For every choice row, the selected option text must equal the shown value.
        if (row.currentIndex >= 0) {
            ASSERT_LT(size_t(row.currentIndex), row.options.size());
            EXPECT_EQ(row.options[size_t(row.currentIndex)], row.value);
        }
    }
    // Index 20 is the fourth heading row in the table above, so the split falls on a heading.
    EXPECT_EQ(SettingsPageModel::splitOf(rows), 20);
}

TEST_F(SettingsModelTest, ComposedHelpTexts)
{
    const std::vector<SettingRow> rows = SettingsPageModel(*prefs).buildRows();
    // Help texts are built from several parts joined by blank lines. Here they are checked as they
    // come out with no catalogue installed; captureSysKeysMode mixes an English source with a
    // Korean note.
    const std::string mouse = rowOf(rows, "absoluteMouseMode").description;
    EXPECT_EQ(mouse,
              "This enables seamless mouse control without capturing the client's mouse cursor. It is ideal for "
              "remote desktop usage but will not work in most games. You can toggle this while streaming using "
              "Ctrl+Alt+Shift+H.\n\nNOTE: Due to a bug in GeForce Experience, this option may not work properly if "
              "your host PC has multiple monitors.");
    EXPECT_EQ(rowOf(rows, "captureSysKeysMode").description,
              "This enables the capture of system-wide keyboard shortcuts like Alt+Tab that would normally be "
              "handled by the client OS while streaming.\n\n참고: Windows의 Ctrl+Alt+Del 같은 일부 단축키는 Ki:VO를 "
              "포함한 어떤 애플리케이션도 가로챌 수 없습니다.");
    EXPECT_EQ(rowOf(rows, "singleController").description,
              "Forces a single gamepad to always stay connected to the host, even if no gamepads are actually "
              "connected to this PC. Only enable this option when streaming a game that doesn't support gamepads "
              "being connected after startup.");
    EXPECT_EQ(rowOf(rows, "showPerformanceOverlay").description,
              "Display real-time stream performance information while streaming.\n\nYou can toggle it at any time "
              "while streaming using Ctrl+Alt+Shift+S or Select+L1+R1+X.\n\nThe performance overlay is not "
              "supported on Steam Link or Raspberry Pi.");

    // The HDR row stays enabled either way; only its description follows the supportsHdr hook.
    for (const bool hdr : {false, true}) {
        SettingsPageModel::Hooks hooks;
        hooks.supportsHdr = [hdr] { return hdr; };
        const std::vector<SettingRow> hdrRows = SettingsPageModel(*prefs, hooks).buildRows();
        const SettingRow& row = rowOf(hdrRows, "enableHdr");
        EXPECT_TRUE(row.enabled);
        EXPECT_EQ(row.description, hdr ? "The stream will be HDR-capable, but some games may require an HDR "
                                         "monitor on your host PC to enable HDR mode."
                                       : "HDR streaming is not supported on this PC.");
    }
}

TEST_F(SettingsModelTest, KoreanCatalogueTranslatesTheHelpTexts)
{
    int argc = 1;
    char name[] = "frontend_settings_test";
    char* argv[] = {name, nullptr};
    // A QCoreApplication exists only for this test, so the catalogues can be installed. The
    // preferences instance used for retranslate is the process-wide one, not the fixture's.
    QCoreApplication app(argc, argv);
    // The process-wide preferences own the installed catalogues.
    ASSERT_TRUE(StreamingPreferences::get()->retranslate());
    // Rows are built after retranslate, so the translated texts apply.
    const std::vector<SettingRow> rows = SettingsPageModel(*prefs).buildRows();

    EXPECT_EQ(rowOf(rows, "windowMode").description,
              "전체 화면은 일반적으로 최상의 성능을 제공하지만 테두리 없는 창은 macOS Spaces, Alt+Tab, 스크린샷 도구, "
              "화면 오버레이 등과 같은 기능에서 더 잘 작동합니다.");
    // The shortcut is renamed inside the translated sentence.
    EXPECT_EQ(rowOf(rows, "absoluteMouseMode").description,
              "클라이언트의 마우스 커서 캡처없이 원활한 마우스 제어가 가능합니다. 원격 데스크톱 사용에 이상적이지만 "
              "대부분의 게임에서는 작동하지 않습니다. 스트리밍 중에 Ctrl+Alt+Shift+H을 사용하여 전환 할 수 "
              "있습니다.\n\n참고: GeForce Experience의 버그로 인해 호스트 PC에 다중 모니터가 있는 경우 이 옵션이 "
              "제대로 작동하지 않을 수 있습니다.");
    EXPECT_EQ(rowOf(rows, "singleController").description,
              "이 PC에 실제로 연결된 게임패드가 없는 경우에도 단일 게임패드가 항상 호스트에 연결되도록 합니다. 시작 후 "
              "연결되는 게임패드를 지원하지 않는 게임을 스트리밍할 때만 이 옵션을 활성화하십시오.");
    // With the default hooks the HDR row takes the unsupported text, here in its catalogue form.
    EXPECT_EQ(rowOf(rows, "enableHdr").description, "이 PC에서는 HDR 스트리밍이 지원되지 않습니다.");
    // Korean sources without an entry stand as they are.
    EXPECT_EQ(rowOf(rows, "alwaysOnTop").description, "체크하면 원격 화면이 다른 창보다 항상 위에 표시됩니다.");
}

TEST_F(SettingsModelTest, RowsFollowUnusualStoredValues)
{
    // Stored values that are not among the page's options, written straight into the fields.
    prefs->width = 2560;
    prefs->height = 1440;
    prefs->fps = 120;
    prefs->videoCodecConfig = P::VCC_FORCE_HEVC_HDR_DEPRECATED;
    prefs->enableVsync = false;
    prefs->framePacing = true;
    prefs->absoluteTouchMode = false;
    prefs->multiController = false;
    prefs->playAudioOnHost = true;
    prefs->enableYUV444 = true;
    std::vector<SettingRow> rows = SettingsPageModel(*prefs).buildRows();

    const SettingRow& resolution = rowOf(rows, "resolution");
    // The stored 2560x1440 is appended as a third option after the two built-in sizes, and it is
    // selected.
    EXPECT_EQ(resolution.options, (std::vector<std::string>{"1280x720", "1920x1080", "2560x1440"}));
    EXPECT_EQ(resolution.currentIndex, 2);
    EXPECT_EQ(resolution.value, "2560x1440");
    EXPECT_EQ(rowOf(rows, "customResolution").value, "2560x1440");
    // An fps outside the list is shown as "60". The deprecated HEVC HDR codec is shown as the
    // first codec option.
    EXPECT_EQ(rowOf(rows, "fps").value, "60");
    EXPECT_EQ(rowOf(rows, "videoCodecConfig").value, "자동");
    // With V-Sync off, frame pacing shows unchecked and disabled even though it is stored true.
    EXPECT_FALSE(rowOf(rows, "framePacing").checked);
    EXPECT_FALSE(rowOf(rows, "framePacing").enabled);
    // These three rows invert their fields: touchTrackpad shows !absoluteTouchMode,
    // singleController shows !multiController, and muteHost shows !playAudioOnHost.
    EXPECT_TRUE(rowOf(rows, "touchTrackpad").checked);
    EXPECT_TRUE(rowOf(rows, "singleController").checked);
    EXPECT_FALSE(rowOf(rows, "muteHost").checked);
    // YUV 4:4:4 always shows unchecked, even when stored true.
    EXPECT_FALSE(rowOf(rows, "enableYUV444").checked);

    // Once V-Sync is on, frame pacing shows its stored true and becomes enabled. AV1 is option 3
    // of the four codec options.
    prefs->enableVsync = true;
    prefs->videoCodecConfig = P::VCC_FORCE_AV1;
    rows = SettingsPageModel(*prefs).buildRows();
    EXPECT_TRUE(rowOf(rows, "framePacing").checked);
    EXPECT_TRUE(rowOf(rows, "framePacing").enabled);
    EXPECT_EQ(rowOf(rows, "videoCodecConfig").value, "AV1");
    EXPECT_EQ(rowOf(rows, "videoCodecConfig").currentIndex, 3);
}

TEST_F(SettingsModelTest, ChoicesAppliedFromTheirOwnRowsRoundTrip)
{
    // Each option of each choice row, applied as the field sends it, comes
    // back selected.
    const std::vector<SettingRow> rows = SettingsPageModel(*prefs).buildRows();
    for (const SettingRow& row : rows) {
        if (row.kind != "choice") {
            continue;
        }
        // The rows are built once, while each option is applied through a fresh model over the
        // shared prefs, so the option texts as displayed must be accepted as input.
        for (size_t i = 0; i < row.options.size(); i++) {
            SettingsPageModel model(*prefs);
            ASSERT_EQ(model.applySetting(row.key, row.options[i]), SettingOutcome::Saved) << row.key;
            const std::vector<SettingRow> after = model.buildRows();
            EXPECT_EQ(rowOf(after, row.key).value, row.options[i]) << row.key;
        }
    }
}

TEST_F(SettingsModelTest, ChangedSettingIsReadBackByANewProcess)
{
    SettingsPageModel model(*prefs);
    // Four changes through the model, each of which writes to the temporary store before the child
    // starts.
    ASSERT_EQ(model.applySetting("customResolution", "2560x1440"), SettingOutcome::Saved);
    ASSERT_EQ(model.applySetting("swapFaceButtons", "true"), SettingOutcome::Saved);
    ASSERT_EQ(model.applySetting("muteHost", "false"), SettingOutcome::Saved);
    ASSERT_EQ(model.applySetting("fps", "30"), SettingOutcome::Saved);

    QProcess child;
    // The child inherits this environment plus the store folder, which switches it into read-back
    // mode at static initialisation.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildStoreVariable), m_dir.path());
    child.setProcessEnvironment(environment);
    // /proc/self/exe resolves to this test binary on Linux, so the child is the same program.
    child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()), {});
    // Waits at most 30 seconds; a non-zero exit prints the child's standard error.
    ASSERT_TRUE(child.waitForFinished(30000)) << child.errorString().toStdString();
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    // One "key=checked|value" line per keyed row, with empty lines dropped.
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);

    // The resolution row shows the custom size, so width and height reached the store.
    EXPECT_TRUE(lines.contains(QStringLiteral("resolution=unchecked|2560x1440"))) << lines.join(u' ').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("customResolution=unchecked|2560x1440")));
    EXPECT_TRUE(lines.contains(QStringLiteral("swapFaceButtons=checked|")));
    // muteHost "false" stored playAudioOnHost as true, which the row shows as unchecked.
    EXPECT_TRUE(lines.contains(QStringLiteral("muteHost=unchecked|")));
    EXPECT_TRUE(lines.contains(QStringLiteral("fps=unchecked|30")));
    // A setting never touched reads back at its default.
    EXPECT_TRUE(lines.contains(QStringLiteral("swapMouseButtons=unchecked|")));
}

}
