// The toolbar controller: status line, menu tables, geometry and hit tests,
// state transitions, and the menu actions as the stream window's pointer
// reaches them through the presenter.

#include "streaming/toolbar/streamingtoolbar.h"
#include "streaming/toolbar/toolbaroverlay.h"
#include "ui/toolbar/streamtoolbarwindow.h"

#include "toolbartestsupport.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using stream_toolbar::StreamingToolbar;
using stream_toolbar::ToolbarPresenter;
namespace Action = stream_toolbar::ToolbarAction;

// --- status line ---------------------------------------------------------

struct StatusCase {
    // Exercises StreamingToolbar's logic and the ToolbarPresenter that drives it. Status-line
    // cases run under a fixture that installs the Korean catalogue, so the expected strings are
    // the translated ones; one case runs without it. Menu tables are checked row by row through
    // expectRows. Row heights and hit tests are worked out from a 52-unit handle, a 240-unit-wide
    // menu and 38-unit rows. State tests cover the reboot confirmation and the scale. The last
    // group sends presses, releases and motion through a presenter whose RecordingSink keeps the
    // surface and the position it is handed.
    const char* name;
    // Mutates a fresh toolbar before statusText is read; an empty body checks the defaults.
    std::function<void(StreamingToolbar&)> setUp;
    // Compared byte for byte with statusText, so the spacing and separators matter.
    std::string expected;
};

// Installs the stream_recovery_ko translator around each status case and removes it afterwards, so
// tests outside this suite, such as CeilingTextIsUntranslatedWithoutCatalogue, see source-language
// text.
class StatusTextTest : public ::testing::TestWithParam<StatusCase> {
protected:
    void SetUp() override
    {
        // Translators need the application object.
        static int argc = 1;
        // Qt requires argc and argv to stay valid for the application's whole life, so they are
        // static. The application itself is a function-local static made only when none exists
        // yet, so it outlives every case.
        static char name[] = "streaming_toolbar_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) {
            static QCoreApplication application(argc, argv);
        }
        // Loads from the resource system; if the catalogue can't be loaded the case fails with a
        // message rather than comparing against untranslated text.
        ASSERT_TRUE(translator.load(QStringLiteral(":/languages/stream_recovery_ko")))
            << "the stream_recovery_ko catalogue is missing";
        QCoreApplication::installTranslator(&translator);
    }
    // Removing the translator keeps it out of later tests that expect untranslated strings.
    void TearDown() override { QCoreApplication::removeTranslator(&translator); }

    QTranslator translator;
};

TEST_P(StatusTextTest, JoinsTheKnownParts)
{
    StreamingToolbar toolbar;
    GetParam().setUp(toolbar);
    // Parts appear in a fixed order: remaining minutes, frame rate, bitrate with ceiling, then
    // codec, joined by two spaces, a bar and two spaces. A rate or frame rate of 0 is left out,
    // yet 0 minutes is shown. A fresh toolbar's remaining time isn't shown, so its default is
    // something other than 0. A codec alone doesn't replace the header text.
    EXPECT_EQ(toolbar.statusText(), GetParam().expected);
}

// Bitrates below 1000 kbps stay in kbps (999), and from 1000 they become Mbps with one decimal
// that is cut, not rounded: 8550 gives 8.5 and 15099 gives 15.0. A ceiling equal to the rate is
// dropped. In both cases shown, the ceiling is printed in whole Mbps, even beside a kbps rate.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTextTest,
    ::testing::Values(
        StatusCase{"Fresh", [](StreamingToolbar&) {}, "스트림 정보"},
        StatusCase{"CodecOnly", [](StreamingToolbar& t) { t.codec = 2; }, "스트림 정보"},
        StatusCase{"Everything",
                   [](StreamingToolbar& t) {
                       // 8500 kbps shows as 8.5 Mbps, the 20000 kbps ceiling as 20 Mbps, and codec
                       // 2 is named H265.
                       t.remainingMinutes = 12;
                       t.codec = 2;
                       t.setStreamStats(8500, 20000, 60);
                   },
                   "남은시간 12분  |  60 fps  |  8.5 Mbps / 최대 20 Mbps  |  H265"},
        StatusCase{"CeilingEqualToBitrate",
                   [](StreamingToolbar& t) { t.setStreamStats(20000, 20000, 60); }, "60 fps  |  20.0 Mbps"},
        StatusCase{"TruncatedDecimal", [](StreamingToolbar& t) { t.setStreamStats(8550, 0, 0); }, "8.5 Mbps"},
        StatusCase{"BelowOneMegabit", [](StreamingToolbar& t) { t.setStreamStats(999, 0, 0); }, "999 kbps"},
        StatusCase{"OneMegabit", [](StreamingToolbar& t) { t.setStreamStats(1000, 0, 0); }, "1.0 Mbps"},
        StatusCase{"NoRoundingUp", [](StreamingToolbar& t) { t.setStreamStats(15099, 0, 0); }, "15.0 Mbps"},
        StatusCase{"CeilingOnKbpsRate", [](StreamingToolbar& t) { t.setStreamStats(800, 5000, 0); },
                   "800 kbps / 최대 5 Mbps"},
        StatusCase{"ZeroMinutesLeft", [](StreamingToolbar& t) { t.remainingMinutes = 0; }, "남은시간 0분"},
        StatusCase{"FrameRateAndAv1",
                   [](StreamingToolbar& t) {
                       // Codec 3 is named AV1; with no bitrate, only the frame rate comes before
                       // it.
                       t.codec = 3;
                       t.setStreamStats(0, 0, 30);
                   },
                   "30 fps  |  AV1"},
        StatusCase{"UnknownHigherCodecIsAv1",
                   [](StreamingToolbar& t) {
                       // A codec number above 3, here 7, is still named AV1. Remaining time alone
                       // is enough for the codec to appear, unlike in CodecOnly.
                       t.codec = 7;
                       t.remainingMinutes = 5;
                   },
                   "남은시간 5분  |  AV1"},
        StatusCase{"H264", [](StreamingToolbar& t) {
                       // Codec 1 is named H264.
                       t.codec = 1;
                       t.setStreamStats(0, 0, 60);
                   },
                   "60 fps  |  H264"},
        StatusCase{"DisconnectedWins",
                   [](StreamingToolbar& t) {
                       // Disconnection replaces the whole status line, whatever else is set.
                       t.remainingMinutes = 12;
                       t.setStreamStats(8500, 20000, 60);
                       t.disconnected = true;
                   },
                   "연결 끊김 - 재연결 필요"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusText, CeilingTextIsUntranslatedWithoutCatalogue)
{
    StreamingToolbar toolbar;
    toolbar.setStreamStats(8500, 20000, 0);
    // Without the Korean catalogue the ceiling part keeps its source wording, with "max" after the
    // value.
    EXPECT_EQ(toolbar.statusText(), "8.5 Mbps / 20 Mbps max");
}

// --- menu tables ---------------------------------------------------------

struct RowExpectation {
    std::string label;
    // Compared with actionAt(i), not with a field of the row.
    int action;
    bool header;
    bool accent;
    // Matched against separatorAbove: whether a line is drawn above this row.
    bool separator;
    // The codec a row selects, or 0 for rows that select none; 1 and 2 are the values statusText
    // names H264 and H265.
    int codec;
};

// Checks the labels and flags from menuRows against the expectations, then that actionAt answers
// -1 just past either end of the table.
void expectRows(const StreamingToolbar& toolbar, const std::vector<RowExpectation>& expected)
{
    const auto rows = toolbar.menuRows();
    ASSERT_EQ(rows.size(), expected.size());
    // rowCount must report the same number of rows as menuRows.
    ASSERT_EQ(toolbar.rowCount(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(rows[i].label, expected[i].label);
        EXPECT_EQ(toolbar.actionAt(static_cast<int>(i)), expected[i].action);
        EXPECT_EQ(rows[i].header, expected[i].header);
        EXPECT_EQ(rows[i].accent, expected[i].accent);
        EXPECT_EQ(rows[i].separatorAbove, expected[i].separator);
        EXPECT_EQ(rows[i].codec, expected[i].codec);
    }
    EXPECT_EQ(toolbar.actionAt(static_cast<int>(expected.size())), -1);
    EXPECT_EQ(toolbar.actionAt(-1), -1);
}

// Fifteen rows with reboot available. First comes a header row with an empty label and
// Action::kText, then three bitrate presets and two codec rows carrying codecs 1 and 2. Next are
// five rows with plain numeric actions, Hide, and three accent rows ending with the reboot
// question. Separators sit above rows 1, 4, 6 and 11 to 14.
const std::vector<RowExpectation> kMainRows{
    {"", Action::kText, true, false, false, 0},
    {"저비트레이트  30fps / 5Mbps", Action::kPresetLow, false, false, true, 0},
    {"중비트레이트  60fps / 10Mbps", Action::kPresetMedium, false, false, false, 0},
    {"고비트레이트  60fps / 15Mbps", Action::kPresetHigh, false, false, false, 0},
    {"H.264(코덱)", Action::kCodecH264, false, false, true, 1},
    {"H.265(코덱,끊길시 변경)", Action::kCodecH265, false, false, false, 2},
    {"전체화면(창모드) 전환", 2, false, false, true, 0},
    {"소리 켜기/끄기", 5, false, false, false, 0},
    {"텍스트 붙여넣기", 7, false, false, false, 0},
    {"Alt+Tab 전송", 12, false, false, false, 0},
    {"Ctrl+Shift+Esc(작업관리자) 전송", 14, false, false, false, 0},
    {"숨기기", Action::kHide, false, false, true, 0},
    {"재연결", Action::kReconnect, false, true, true, 0},
    {"종료", 0, false, true, true, 0},
    {"재부팅 시도", Action::kRebootAsk, false, true, true, 0},
};

TEST(MenuTables, MainMenuWithAndWithoutReboot)
{
    StreamingToolbar toolbar;
    // Without reboot the table is the same minus its last row, 14 rows.
    expectRows(toolbar, {kMainRows.begin(), kMainRows.end() - 1});
    toolbar.setRebootAvailable(true);
    expectRows(toolbar, kMainRows);
}

TEST(MenuTables, RebootConfirmation)
{
    StreamingToolbar toolbar;
    toolbar.setRebootAvailable(true);
    // The menu must be open before the confirmation can take, as
    // ConfirmationNeedsAnOpenMenuAndReboot shows.
    toolbar.setMenuOpen(true);
    toolbar.setRebootConfirmation(true);
    ASSERT_TRUE(toolbar.rebootConfirmation());
    // The confirmation replaces the whole table with five rows: three header text rows, then the
    // accented confirm row with a separator above it, then cancel.
    expectRows(toolbar, {
                            {"원격 PC를 재부팅할까요?", Action::kText, true, false, false, 0},
                            {"진행 중인 작업이 종료됩니다.", Action::kText, true, false, false, 0},
                            {"이용 시간은 계속 차감됩니다.", Action::kText, true, false, false, 0},
                            {"재부팅 확인", Action::kRebootConfirm, false, true, true, 0},
                            {"취소", Action::kRebootCancel, false, false, false, 0},
                        });
}

TEST(MenuTables, PresetsOfTheBitrateRows)
{
    struct Case {
        int action;
        std::optional<std::pair<int, int>> preset; // fps, kbps
    };
    // Only the preset actions -40, -41 and -42 map to a preset; their neighbours -39 and -43, the
    // codec action -50, and 0 give none.
    for (const Case& c : {Case{-40, std::pair{30, 5000}}, Case{-41, std::pair{60, 10000}},
                          Case{-42, std::pair{60, 15000}}, Case{-50, std::nullopt}, Case{-39, std::nullopt},
                          Case{-43, std::nullopt}, Case{0, std::nullopt}}) {
        const auto preset = stream_toolbar::toolbarPreset(c.action);
        ASSERT_EQ(preset.has_value(), c.preset.has_value()) << c.action;
        if (preset) {
            EXPECT_EQ(preset->fps, c.preset->first) << c.action;
            EXPECT_EQ(preset->bitrateKbps, c.preset->second) << c.action;
        }
    }
}

// --- geometry ------------------------------------------------------------

struct RowHeightCase {
    const char* name;
    bool reboot;
    bool confirmation;
    int windowHeight;
    int y;
    int expected;
};

class RowHeightTest : public ::testing::TestWithParam<RowHeightCase> {};

// With reboot available, the height is the space on the side the menu opens to, divided by the row
// count and kept between 14 and 38. With an unknown window height it stays 38. In the no-reboot
// case shown it also stays 38, where the same window with reboot gives 14.
TEST_P(RowHeightTest, DividesTheSpaceOnTheMenusSide)
{
    const RowHeightCase& c = GetParam();
    StreamingToolbar toolbar;
    toolbar.setRebootAvailable(c.reboot);
    toolbar.setMenuOpen(true);
    toolbar.setRebootConfirmation(c.confirmation);
    toolbar.windowHeight = c.windowHeight;
    toolbar.y = c.y;
    EXPECT_EQ(toolbar.rowHeight(), c.expected);
}

// Downward space is the window height minus y minus the 52-unit handle: 300 - 10 - 52 = 238, and
// 238 / 15 gives 15. Upward space is y itself: 250 / 15 gives 16, and 400 / 15 gives 26 even with
// the handle below the window. 138 / 15 gives 9, raised to 14; 648 / 15 gives 43, lowered to 38.
// The confirmation divides by 5: 88 / 5 gives 17, and 250 / 5 = 50 is lowered to 38.
INSTANTIATE_TEST_SUITE_P(Cases, RowHeightTest,
                         ::testing::Values(RowHeightCase{"NoRebootSmallWindow", false, false, 200, 10, 38},
                                           RowHeightCase{"UnknownWindow", true, false, 0, 10, 38},
                                           RowHeightCase{"BelowClampedTo38", true, false, 720, 10, 38},
                                           RowHeightCase{"AboveClampedTo38", true, false, 720, 600, 38},
                                           RowHeightCase{"BelowShortWindow", true, false, 300, 10, 15},
                                           RowHeightCase{"AboveShortWindow", true, false, 300, 250, 16},
                                           RowHeightCase{"ClampedTo14", true, false, 200, 10, 14},
                                           RowHeightCase{"HandleBelowWindow", true, false, 300, 400, 26},
                                           RowHeightCase{"ConfirmationDividesByFive", true, true, 300, 250, 38},
                                           RowHeightCase{"ConfirmationShort", true, true, 150, 10, 17}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HitCase {
    const char* name;
    int y;
    bool menuOpen;
    bool collapsed;
    int windowHeight;
    int px;
    int py;
    bool handle;
    bool contains;
    // -1 wherever no menu row is hit, including on the handle itself.
    int row;
};

class HitTest : public ::testing::TestWithParam<HitCase> {};

// Handle at (100, y) with 14 rows of 38: at y 100 the menu opens downward on
// a 720 window, at y 500 upward (from 500 - 532 = -32 to 500).
TEST_P(HitTest, AnswersInWindowUnits)
{
    const HitCase& c = GetParam();
    StreamingToolbar toolbar;
    toolbar.x = 100;
    toolbar.y = c.y;
    toolbar.windowHeight = c.windowHeight;
    toolbar.collapsed = c.collapsed;
    toolbar.setMenuOpen(c.menuOpen);
    EXPECT_EQ(toolbar.handleContains(c.px, c.py), c.handle);
    EXPECT_EQ(toolbar.contains(c.px, c.py), c.contains);
    // rowAt counts 38-unit rows from the menu's top edge: 152 when the menu opens down, -32 when
    // it opens up.
    EXPECT_EQ(toolbar.rowAt(c.px, c.py), c.row);
}

// At (100, 100) the handle covers 100 to 151 on both axes and the open menu covers x 100 to 339.
// Rows start at 152, so y 190 is row 1 and 152 + 14 * 38 - 1 is row 13. Upward from 500, y 300 is
// (300 + 32) / 38 = row 8 and 499 is row 13, while 552 lies just under the handle and hits
// nothing. Collapsed, only x 100 to 111 answers. With an unknown height the menu opens down in
// both cases shown, even at y 500.
INSTANTIATE_TEST_SUITE_P(
    Cases, HitTest,
    ::testing::Values(HitCase{"HandleTopLeft", 100, false, false, 720, 100, 100, true, true, -1},
                      HitCase{"HandleLastUnit", 100, false, false, 720, 151, 151, true, true, -1},
                      HitCase{"RightOfHandle", 100, false, false, 720, 152, 120, false, false, -1},
                      HitCase{"BelowHandleMenuClosed", 100, false, false, 720, 110, 152, false, false, -1},
                      HitCase{"HandleWithMenuOpenIsNoRow", 100, true, false, 720, 110, 140, true, true, -1},
                      HitCase{"FirstUnitUnderHandle", 100, true, false, 720, 110, 152, false, true, 0},
                      HitCase{"SecondRow", 100, true, false, 720, 339, 190, false, true, 1},
                      HitCase{"LastRowLastUnit", 100, true, false, 720, 110, 152 + 14 * 38 - 1, false, true, 13},
                      HitCase{"PastTheMenu", 100, true, false, 720, 110, 152 + 14 * 38, false, false, -1},
                      HitCase{"RightOfMenu", 100, true, false, 720, 340, 200, false, false, -1},
                      HitCase{"UnknownHeightOpensDown", 100, true, false, 0, 110, 152, false, true, 0},
                      HitCase{"UnknownHeightHandleLowOpensDown", 500, true, false, 0, 110, 552, false, true, 0},
                      HitCase{"UpwardMiddleRow", 500, true, false, 720, 110, 300, false, true, 8},
                      HitCase{"UpwardLastRow", 500, true, false, 720, 110, 499, false, true, 13},
                      HitCase{"UpwardOnHandle", 500, true, false, 720, 110, 500, true, true, -1},
                      HitCase{"UpwardBelowHandle", 500, true, false, 720, 110, 552, false, false, -1},
                      HitCase{"CollapsedBar", 100, true, true, 720, 111, 120, true, true, -1},
                      HitCase{"CollapsedPastBar", 100, true, true, 720, 112, 120, false, false, -1},
                      HitCase{"CollapsedMenuArea", 100, true, true, 720, 110, 160, false, false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Geometry, UpwardMenuStartsAboveTheHandle)
{
    StreamingToolbar toolbar;
    toolbar.setRebootAvailable(true);
    toolbar.windowHeight = 720;
    toolbar.y = 600;
    EXPECT_EQ(toolbar.overlayTop(), 600) << "a closed menu does not move the surface";
    toolbar.setMenuOpen(true);
    ASSERT_TRUE(toolbar.opensUpward());
    // Fifteen rows of 38 above the handle: 600 - 570 = 30 is both the surface top and the top of
    // row 0.
    EXPECT_EQ(toolbar.overlayTop(), 600 - 15 * 38);
    EXPECT_EQ(toolbar.rowAt(toolbar.x, 600 - 15 * 38), 0);
    // One unit above row 0 lies outside the menu.
    EXPECT_EQ(toolbar.rowAt(toolbar.x, 600 - 15 * 38 - 1), -1);
    toolbar.y = 333; // centre 359 is not past the half (360)
    EXPECT_FALSE(toolbar.opensUpward());
    EXPECT_EQ(toolbar.overlayTop(), 333);
    // The centre is 335 + 26 = 361, past 360, so the menu flips upward.
    toolbar.y = 335;
    EXPECT_TRUE(toolbar.opensUpward());
}

// --- state transitions ---------------------------------------------------

TEST(State, ConfirmationNeedsAnOpenMenuAndReboot)
{
    StreamingToolbar toolbar;
    toolbar.setRebootAvailable(true);
    toolbar.setRebootConfirmation(true);
    EXPECT_FALSE(toolbar.rebootConfirmation()) << "menu closed";

    // Withdrawing reboot makes the next request fail even with the menu open.
    toolbar.setRebootAvailable(false);
    toolbar.setMenuOpen(true);
    toolbar.setRebootConfirmation(true);
    EXPECT_FALSE(toolbar.rebootConfirmation()) << "reboot unavailable";

    toolbar.setRebootAvailable(true);
    // Row 14 of the main table means nothing in the five-row confirmation, so entering it resets
    // the hover to -1.
    toolbar.hoveredRow = 14;
    toolbar.setRebootConfirmation(true);
    EXPECT_TRUE(toolbar.rebootConfirmation());
    EXPECT_EQ(toolbar.hoveredRow, -1);

    toolbar.hoveredRow = 3;
    toolbar.setRebootConfirmation(true);
    EXPECT_EQ(toolbar.hoveredRow, 3) << "no change keeps the hover";
}

TEST(State, ClosingOrWithdrawingEndsTheConfirmation)
{
    for (const bool byClosing : {true, false}) {
        SCOPED_TRACE(byClosing ? "closing the menu" : "withdrawing reboot");
        StreamingToolbar toolbar;
        toolbar.setRebootAvailable(true);
        toolbar.setMenuOpen(true);
        toolbar.setRebootConfirmation(true);
        toolbar.hoveredRow = 4;
        if (byClosing) {
            toolbar.setMenuOpen(false);
        } else {
            toolbar.setRebootAvailable(false);
        }
        EXPECT_FALSE(toolbar.rebootConfirmation());
        EXPECT_EQ(toolbar.hoveredRow, -1);
        // Closing the menu keeps reboot available, so rowCount is back to the 15-row main table
        // even while closed; withdrawing reboot leaves 14.
        EXPECT_EQ(toolbar.rowCount(), byClosing ? 15 : 14);
    }
}

TEST(State, ScaleBelowHalfBecomesOne)
{
    StreamingToolbar toolbar;
    // Values below 0.5, including 0 and negatives, become 1.0. From 0.5 upward the value is stored
    // as given, so 0.75 stays below 1.
    for (const auto& [given, stored] : std::vector<std::pair<float, float>>{
             {0.3f, 1.0f}, {0.0f, 1.0f}, {-2.0f, 1.0f}, {0.5f, 0.5f}, {0.75f, 0.75f}, {2.5f, 2.5f}}) {
        toolbar.setScale(given);
        EXPECT_FLOAT_EQ(toolbar.scale(), stored) << given;
    }
}

// --- menu actions through the presenter ----------------------------------

class ToolbarActionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reboot is made available before the first refresh, so every test starts from the 15-row
        // table; the environment describes a 1280 by 720 window at scale 1.
        toolbar.setRebootAvailable(true);
        presenter.refresh({1280, 720, 1.0f, 30});
    }

    // Clicks the handle (press and release in place).
    void clickHandle()
    {
        // Press and release at the same point, 20 units into the 52-unit handle, make a click, and
        // a click toggles the menu.
        presenter.press(toolbar.x + 20, toolbar.y + 20, SDL_BUTTON_LEFT);
        presenter.release(toolbar.x + 20, toolbar.y + 20);
    }

    // Presses the middle of a menu row.
    stream_toolbar::ToolbarPointerResult pressRow(int row, uint8_t button = SDL_BUTTON_LEFT)
    {
        const int h = toolbar.rowHeight();
        // Rows start 52 below the handle's top when the menu opens down, or rowCount * h above it
        // when it opens up; x + 120 is the middle of the 240-wide menu. With h = 38, row 2's
        // centre is y + 52 + 76 + 19.
        const int top = toolbar.opensUpward() ? toolbar.y - toolbar.rowCount() * h : toolbar.y + 52;
        return presenter.press(toolbar.x + 120, top + row * h + h / 2, button);
    }

    StreamingToolbar toolbar;
    toolbartest::RecordingSink sink;
    // The presenter binds to toolbar and sink, so they must be declared above it to be built
    // first.
    ToolbarPresenter presenter{toolbar, sink};
};

struct MenuActionCase {
    const char* name;
    int row;
    int action;
};

class MenuActionTest : public ToolbarActionTest, public ::testing::WithParamInterface<MenuActionCase> {};

TEST_P(MenuActionTest, ClickOnARowReportsItsAction)
{
    clickHandle();
    ASSERT_TRUE(toolbar.menuOpen());
    // The action comes back from the press alone; no release is needed.
    const auto result = pressRow(GetParam().row);
    EXPECT_TRUE(result.consumed);
    ASSERT_TRUE(result.action.has_value());
    EXPECT_EQ(*result.action, GetParam().action);
    EXPECT_TRUE(toolbar.menuOpen()) << "the session decides what follows";
}

// Indices follow kMainRows. Row 0 (the header) and row 11 (Hide) are tested on their own, and row
// 14, the reboot question, needs the confirmation flow.
INSTANTIATE_TEST_SUITE_P(Rows, MenuActionTest,
                         ::testing::Values(MenuActionCase{"PresetLow", 1, -40}, MenuActionCase{"PresetMedium", 2, -41},
                                           MenuActionCase{"PresetHigh", 3, -42}, MenuActionCase{"H264", 4, -50},
                                           MenuActionCase{"H265", 5, -51}, MenuActionCase{"FullScreen", 6, 2},
                                           MenuActionCase{"Sound", 7, 5}, MenuActionCase{"Paste", 8, 7},
                                           MenuActionCase{"AltTab", 9, 12}, MenuActionCase{"TaskManager", 10, 14},
                                           MenuActionCase{"Reconnect", 12, -25}, MenuActionCase{"Quit", 13, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolbarActionTest, StatusRowDoesNothing)
{
    clickHandle();
    const auto result = pressRow(0);
    EXPECT_TRUE(result.consumed);
    // The header row swallows the press, so it doesn't reach the stream, but it reports no action.
    EXPECT_FALSE(result.action.has_value());
}

TEST_F(ToolbarActionTest, HideCollapsesAndAClickExpands)
{
    clickHandle();
    const auto hide = pressRow(11);
    // Hide reports -20 and collapses at once, so the sink's surface shrinks to the 12 by 52 bar.
    ASSERT_EQ(hide.action, std::optional(-20));
    EXPECT_TRUE(toolbar.collapsed);
    EXPECT_FALSE(toolbar.menuOpen());
    ASSERT_TRUE(sink.current);
    EXPECT_EQ(sink.current->w, 12);
    EXPECT_EQ(sink.current->h, 52);

    // The bar answers only on its 12 units.
    EXPECT_FALSE(presenter.press(toolbar.x + 20, toolbar.y + 20, SDL_BUTTON_LEFT).consumed);
    // x + 5 lies on the bar, so this click expands the handle back to 52 wide.
    presenter.press(toolbar.x + 5, toolbar.y + 20, SDL_BUTTON_LEFT);
    presenter.release(toolbar.x + 5, toolbar.y + 20);
    EXPECT_FALSE(toolbar.collapsed);
    EXPECT_FALSE(toolbar.menuOpen()) << "expanding leaves the menu closed";
    EXPECT_EQ(sink.current->w, 52);
}

TEST_F(ToolbarActionTest, RebootNeedsConfirmationWithTheLeftButton)
{
    clickHandle();
    // A right press on the reboot row reports nothing and leaves the table as it was.
    EXPECT_FALSE(pressRow(14, SDL_BUTTON_RIGHT).action.has_value());
    EXPECT_FALSE(toolbar.rebootConfirmation());

    // A left press asks with -60 and switches to the five-row confirmation, 52 + 190 = 242 high.
    EXPECT_EQ(pressRow(14).action, std::optional(-60));
    ASSERT_TRUE(toolbar.rebootConfirmation());
    EXPECT_EQ(sink.current->h, 52 + 5 * 38);

    EXPECT_FALSE(pressRow(1).action.has_value()) << "confirmation text";
    // Row 4 is cancel (-61), which brings back the 15-row table and its 622-unit surface.
    EXPECT_EQ(pressRow(4).action, std::optional(-61));
    EXPECT_FALSE(toolbar.rebootConfirmation());
    EXPECT_EQ(sink.current->h, 52 + 15 * 38);

    // Asking again reopens the confirmation. Its confirm row, row 3, answers only the left button,
    // with -62.
    pressRow(14);
    EXPECT_FALSE(pressRow(3, SDL_BUTTON_RIGHT).action.has_value());
    EXPECT_EQ(pressRow(3).action, std::optional(-62));
}

TEST_F(ToolbarActionTest, DragMovesWithoutOpeningAndReportsTheRelativePosition)
{
    toolbar.x = 100;
    toolbar.y = 100;
    presenter.refresh();
    presenter.press(120, 120, SDL_BUTTON_LEFT);
    // Moving (100, 300) from the press point moves the handle by the same amount, from (100, 100)
    // to (200, 400), and the sink gets the new position at once.
    EXPECT_TRUE(presenter.motion(220, 420).consumed);
    EXPECT_EQ(toolbar.x, 200);
    EXPECT_EQ(toolbar.y, 400);
    EXPECT_EQ(sink.position, std::optional(std::pair{200, 400}));
    const auto release = presenter.release(576, 480); // drag ends where it was released
    EXPECT_FALSE(toolbar.menuOpen());
    ASSERT_TRUE(release.savedPosition.has_value());
    // The saved position is relative to the window: 200 / 1280 and 400 / 720.
    EXPECT_DOUBLE_EQ(release.savedPosition->first, 200.0 / 1280);
    EXPECT_DOUBLE_EQ(release.savedPosition->second, 400.0 / 720);
}

TEST_F(ToolbarActionTest, ShortMoveIsStillAClick)
{
    // The handle starts at (10, 10); a move of 3 by 3 (18 squared) is no drag.
    presenter.press(20, 20, SDL_BUTTON_LEFT);
    presenter.motion(23, 23);
    const auto release = presenter.release(23, 23);
    EXPECT_FALSE(release.savedPosition.has_value());
    // A release with no drag counts as a click, so the menu opens; the next click closes it.
    EXPECT_TRUE(toolbar.menuOpen());
    clickHandle();
    EXPECT_FALSE(toolbar.menuOpen());
}

TEST_F(ToolbarActionTest, HoverFollowsThePointerAndTheArrowShowsOnEntry)
{
    clickHandle();
    const int h = toolbar.rowHeight();
    // Moving onto row 2 from outside asks for the arrow cursor and sets the hover.
    const auto entering = presenter.motion(toolbar.x + 30, toolbar.y + 52 + 2 * h + 1);
    EXPECT_TRUE(entering.showArrow);
    EXPECT_TRUE(entering.consumed);
    EXPECT_EQ(toolbar.hoveredRow, 2);
    EXPECT_FALSE(presenter.motion(toolbar.x + 31, toolbar.y + 52 + 2 * h + 2).showArrow) << "already inside";
    // x + 400 lies past the 240-wide menu, so the motion is left to the stream and the hover
    // clears.
    const auto outside = presenter.motion(toolbar.x + 400, toolbar.y + 52);
    EXPECT_FALSE(outside.consumed);
    EXPECT_EQ(toolbar.hoveredRow, -1);
}

TEST(Presenter, RestoresThePositionWithinTheWindow)
{
    struct Case {
        double relX;
        double relY;
        int width;
        int height;
        int x;
        int y;
    };
    // Each fraction is multiplied by the window size, its decimal part dropped, and the 52-unit
    // handle kept inside the window. 0.02 * 1280 = 25.6 gives 25. 0.99 * 1280 is held to 1280 - 52
    // = 1228. -0.5 is held to 0. A 40 by 52 window leaves no room, so both coordinates become 0.
    for (const Case& c : {Case{0.02, 0.02, 1280, 720, 25, 14}, Case{0.99, 0.99, 1280, 720, 1228, 668},
                          Case{-0.5, 0.5, 1280, 720, 0, 360}, Case{0.5, 0.5, 40, 52, 0, 0}}) {
        StreamingToolbar toolbar;
        toolbartest::RecordingSink sink;
        ToolbarPresenter presenter{toolbar, sink};
        presenter.refresh({c.width, c.height, 1.0f, -1});
        presenter.restorePosition(c.relX, c.relY);
        EXPECT_EQ(toolbar.x, c.x) << c.relX << " of " << c.width;
        EXPECT_EQ(toolbar.y, c.y) << c.relY << " of " << c.height;
    }
    StreamingToolbar unknown;
    toolbartest::RecordingSink sink;
    ToolbarPresenter presenter{unknown, sink};
    // With no refresh the presenter knows no window size, so the toolbar keeps its starting place
    // at x 10.
    presenter.restorePosition(0.5, 0.5);
    EXPECT_EQ(unknown.x, 10) << "no window size, no restore";
}

}
