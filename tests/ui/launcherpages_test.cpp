// The launcher's pages and panels on the offscreen platform: header, home
// page buttons, notices, sign-in sheet, logout section, the computers and
// apps grid with its tiles, the devices page with its cards, the stream page
// and the help panel. Elements are found by their colours and driven by
// pointer and keys, as a user would.

#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivo_launcher::ItemRow;
using kivo_launcher::KiVoWindow;
using kivo_ui::Status;
using kivo_ui::Value;

class OffscreenPlatform : public ::testing::Environment {
public:
    void SetUp() override
    {
        const Status status = kivo_ui::useOffscreenPlatform();
        ASSERT_TRUE(status.ok()) << status.message();
    }
};

const auto* const kOffscreen = ::testing::AddGlobalTestEnvironment(new OffscreenPlatform);

constexpr std::string_view kEscape = "\x1b";
constexpr std::string_view kReturn = "\n";
constexpr std::string_view kSpace = " ";
constexpr std::string_view kTab = "\t";
constexpr std::string_view kBacktab = "\x19";
constexpr std::string_view kMenu = "\xEF\x9C\xB5"; // U+F735
constexpr std::string_view kDown = "\xEF\x9C\x81"; // U+F701

struct Action {
    std::string verb;
    std::string id;
    std::string value;
    bool operator==(const Action&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Action& a)
{
    return out << "(" << a.verb << ", " << a.id << ", " << a.value << ")";
}

using Rgb = std::array<int, 3>;

const Rgb kBackground{0x10, 0x16, 0x25};
const Rgb kAccent{0x9B, 0xAC, 0xFF};
const Rgb kButtonBody{0x26, 0x35, 0x53};
const Rgb kHover{0x33, 0x47, 0x6B};
const Rgb kWhite{0xFF, 0xFF, 0xFF};
const Rgb kCard{0x1B, 0x24, 0x39};
const Rgb kDisabledBody{0x1B, 0x24, 0x39};

struct Span {
    int from = 0; // first x
    int to = 0;   // last x
    int centre() const { return (from + to) / 2; }
    int width() const { return to - from + 1; }
};

class LauncherPagesTest : public ::testing::Test {
protected:
    void SetUp() override { open(800, 600); }

    void open(int width, int height)
    {
        Status error;
        window = KiVoWindow::create(&error);
        ASSERT_TRUE(window) << error.code() << " " << error.message();
        ASSERT_TRUE(window->window().setPhysicalSize(width, height).ok());
        ASSERT_TRUE(window->window().show().ok());
        const Status handler =
            window->on_action([this](const std::string& verb, const std::string& id, const std::string& value) {
                actions.push_back({verb, id, value});
            });
        ASSERT_TRUE(handler.ok()) << handler.message();
        settle();
    }

    void TearDown() override
    {
        if (window) {
            window->clear_hover_tooltip();
        }
    }

    static void settle() { advance(0); }
    static void advance(uint64_t ms)
    {
        const Status status = kivo_ui::advanceOffscreenTime(ms);
        ASSERT_TRUE(status.ok()) << status.message();
    }

    void press(std::string_view key, bool repeated = false)
    {
        ASSERT_TRUE(window->window()
                        .dispatchKey(repeated ? kivo_ui::KeyEvent::PressRepeated : kivo_ui::KeyEvent::Pressed, key)
                        .ok());
        settle();
    }
    void release(std::string_view key)
    {
        ASSERT_TRUE(window->window().dispatchKey(kivo_ui::KeyEvent::Released, key).ok());
        settle();
    }
    void tap(std::string_view key)
    {
        press(key);
        release(key);
    }
    void type(std::string_view text)
    {
        for (char c : text) {
            tap(std::string_view(&c, 1));
        }
    }
    void click(int x, int y, KivoUiPointerButton button = KIVO_UI_BUTTON_LEFT)
    {
        ASSERT_TRUE(window->window().click(float(x), float(y), button).ok());
        settle();
    }
    void pointer(KivoUiPointerEvent kind, int x, int y, KivoUiPointerButton button = KIVO_UI_BUTTON_NONE)
    {
        ASSERT_TRUE(window->window().dispatchPointer(kind, float(x), float(y), button).ok());
        settle();
    }

    std::vector<Action> takeActions()
    {
        std::vector<Action> taken;
        taken.swap(actions);
        return taken;
    }

    kivo_ui::Pixels snapshot()
    {
        kivo_ui::Pixels pixels;
        Status status = window->window().snapshot(pixels);
        EXPECT_TRUE(status.ok()) << status.message();
        dump(pixels);
        return pixels;
    }

    // With KIVO_TEST_SNAPSHOTS set to a folder, every snapshot is also
    // written there (PPM, named after the test) for a look by eye.
    static void dump(const kivo_ui::Pixels& pixels)
    {
        const char* folder = std::getenv("KIVO_TEST_SNAPSHOTS");
        if (!folder || pixels.empty()) {
            return;
        }
        static int serial = 0;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string path = std::string(folder) + "/" + info->test_suite_name() + "." + info->name() + "-" +
                                 std::to_string(serial++) + ".ppm";
        if (FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fprintf(file, "P6\n%u %u\n255\n", pixels.width(), pixels.height());
            for (size_t i = 0; i < size_t(pixels.width()) * pixels.height(); i++) {
                std::fwrite(pixels.data() + i * 4, 1, 3, file);
            }
            std::fclose(file);
        }
    }

    static Rgb pixel(const kivo_ui::Pixels& pixels, int x, int y)
    {
        const uint8_t* p = pixels.data() + (size_t(y) * pixels.width() + size_t(x)) * 4;
        return {p[0], p[1], p[2]};
    }

    static bool near(const Rgb& a, const Rgb& b, int tolerance = 3)
    {
        for (int i = 0; i < 3; i++) {
            if (std::abs(a[i] - b[i]) > tolerance) {
                return false;
            }
        }
        return true;
    }

    // Horizontal runs of `colour` on row y, at least `minWidth` wide.
    static std::vector<Span> runs(const kivo_ui::Pixels& pixels, int y, const Rgb& colour, int minWidth = 6,
                                  int from = 0, int to = -1)
    {
        std::vector<Span> found;
        const int end = to < 0 ? int(pixels.width()) : to;
        int start = -1;
        for (int x = from; x <= end; x++) {
            const bool hit = x < end && near(pixel(pixels, x, y), colour, 2);
            if (hit && start < 0) {
                start = x;
            } else if (!hit && start >= 0) {
                if (x - start >= minWidth) {
                    found.push_back({start, x - 1});
                }
                start = -1;
            }
        }
        return found;
    }

    // The first row in [from, to) with a run of `colour` at least
    // `minWidth` wide, or -1.
    static int rowWithRun(const kivo_ui::Pixels& pixels, int from, int to, const Rgb& colour, int minWidth)
    {
        for (int y = from; y < to; y++) {
            if (!runs(pixels, y, colour, minWidth).empty()) {
                return y;
            }
        }
        return -1;
    }

    static int countNear(const kivo_ui::Pixels& pixels, int x0, int y0, int x1, int y1, const Rgb& colour,
                         int tolerance = 2)
    {
        int count = 0;
        for (int y = y0; y < y1; y++) {
            for (int x = x0; x < x1; x++) {
                count += near(pixel(pixels, x, y), colour, tolerance) ? 1 : 0;
            }
        }
        return count;
    }

    void signIn(const std::string& page = "home")
    {
        window->set_logged_in(true);
        window->set_user_name("홍길동");
        window->set_page(page);
        settle();
    }

    std::shared_ptr<KiVoWindow> window;
    std::vector<Action> actions;
};

// --- Pure formulas ----------------------------------------------------------

class LauncherFormulas : public ::testing::Test {
protected:
    void SetUp() override
    {
        kivo_ui::Definition definition;
        const Status compiled = kivo_ui::Definition::compile(
            "import { LauncherMetrics } from \"@kivo/launcher/metrics.slint\";\n"
            "import { DeviceCardLabels } from \"@kivo/launcher/devices.slint\";\n"
            "export { LauncherMetrics, DeviceCardLabels }\n"
            "export component Probe inherits Window { }\n",
            "tests/metrics-probe.slint", "Probe", definition);
        ASSERT_TRUE(compiled.ok()) << compiled.message();
        ASSERT_TRUE(definition.create(probe).ok());
    }

    Value call(std::string_view global, std::string_view function, const std::vector<Value>& args)
    {
        Value result;
        const Status status = probe.invokeGlobal(global, function, args, &result);
        EXPECT_TRUE(status.ok()) << function << ": " << status.message();
        return result;
    }
    double number(std::string_view function, const std::vector<double>& args)
    {
        std::vector<Value> values;
        for (double a : args) {
            values.push_back(Value::number(a));
        }
        return call("LauncherMetrics", function, values).toNumber().value_or(NAN);
    }

    kivo_ui::Component probe;
};

TEST_F(LauncherFormulas, CompactTitleFitsBetweenLeftRowAndRightGroup)
{
    struct Case {
        const char* name;
        double windowWidth, left, right, natural; // natural text width at the chosen size
        double room, fontSize, width, x;
    };
    const Case cases[] = {
        // Plenty of room: full size, centred in the window.
        {"centred", 800, 60, 500, 70, 414, 25, 70, 365},
        // Room exactly 70: still the full size.
        {"room 70", 800, 100, 196, 50, 70, 25, 50, 138},
        // Less room: proportional size, held 8 px off the right group.
        {"shrinks", 800, 300, 391, 60, 65, 65.0 * 25 / 70, 60, 323},
        // Never below 16 px, and the width is held to the room.
        {"floor 16", 800, 300, 366, 60, 40, 16, 40, 318},
        // No room at all: width 0 at the left limit (that limit wins).
        {"no room", 700, 400, 380, 60, 0, 16, 0, 418},
        // Centre would touch the right group: pulled left.
        {"pulled left", 1000, 40, 500, 100, 434, 25, 100, 392},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(number("compact-title-room", {c.left, c.right}), c.room);
        EXPECT_NEAR(number("compact-title-font-size", {c.room}), c.fontSize, 1e-4);
        const double width = std::min(c.room, c.natural);
        EXPECT_DOUBLE_EQ(width, c.width);
        EXPECT_DOUBLE_EQ(number("compact-title-x", {c.windowWidth, c.left, c.right, width}), c.x);
    }
}

TEST_F(LauncherFormulas, TileGridMatchesTheWorkedExamples)
{
    struct Tile {
        int index;
        double x, y;
    };
    struct Case {
        const char* name;
        bool computers;
        double windowWidth;
        int rows;
        int columns;
        double gridHeight;
        std::vector<Tile> tiles;
    };
    const std::vector<Case> cases = {
        {"computers 1280, five hosts", true, 1280, 5, 4, 670, {{0, 15, 10}, {3, 945, 10}, {4, 15, 340}}},
        {"apps 1280, two apps", false, 1280, 2, 5, 330, {{0, 35, 10}, {1, 275, 10}}},
        {"exact multiple", true, 640, 3, 2, 670, {{0, 5, 10}, {1, 315, 10}, {2, 5, 340}}},
        {"narrower than a cell", true, 300, 1, 1, 340, {{0, -10, 10}}},
        {"no rows", true, 800, 0, 2, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double cellWidth = call("LauncherMetrics", "cell-width", {Value::boolean(c.computers)}).toNumber().value_or(0);
        const double cellHeight = call("LauncherMetrics", "cell-height", {Value::boolean(c.computers)}).toNumber().value_or(0);
        EXPECT_EQ(cellWidth, c.computers ? 310 : 240);
        EXPECT_EQ(cellHeight, c.computers ? 330 : 320);
        const double columns = number("grid-columns", {c.windowWidth, cellWidth});
        EXPECT_EQ(columns, c.columns);
        EXPECT_DOUBLE_EQ(number("grid-height", {double(c.rows), columns, cellHeight}), c.gridHeight);
        for (const Tile& t : c.tiles) {
            EXPECT_DOUBLE_EQ(number("tile-x", {c.windowWidth, columns, cellWidth, double(t.index)}), t.x) << t.index;
            EXPECT_DOUBLE_EQ(number("tile-y", {columns, cellHeight, double(t.index)}), t.y) << t.index;
        }
    }
}

TEST_F(LauncherFormulas, DeviceCardButtonLabels)
{
    struct Case {
        const char* page;
        bool active;
        const char* label;
    };
    const Case cases[] = {
        {"usb", true, "연결 해제"},
        {"usb", false, "연결"},
        {"gamepad", true, "선택"},
        {"gamepad", false, "선택"},
    };
    for (const Case& c : cases) {
        const Value label =
            call("DeviceCardLabels", "button-text", {Value::string(c.page), Value::boolean(c.active)});
        EXPECT_EQ(label.toString(), c.label) << c.page << " " << c.active;
    }
}

} // namespace

// --- Header and home page ---------------------------------------------------

// Rows through the upper band of the header's accent pills, above their
// labels: 60 px header (signed out) and 84 px header (signed in).
constexpr int kPillRowShort = 16;
constexpr int kPillRowTall = 30;

TEST_F(LauncherPagesTest, HeaderButtonsSwapOnSignIn)
{
    window->set_page("home");
    settle();
    // Signed out: one accent pill in the 60 px header, the log-in button.
    std::vector<Span> pills = runs(snapshot(), kPillRowShort, kAccent, 20);
    ASSERT_EQ(pills.size(), 1u);
    const Span login = pills[0];
    click(login.centre(), kPillRowShort);
    EXPECT_TRUE(window->login_open());
    EXPECT_TRUE(takeActions().empty());
    click(login.centre(), kPillRowShort); // again: still open, still no verb
    window->set_login_open(false);
    settle();

    // The homepage button sits left of it.
    click(login.from - 20, 30);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"open-website", "", ""}}));

    // Signed in: the header grows to 84 px and the start button is the one
    // pill, lower down; the log-in pill is gone.
    signIn();
    const kivo_ui::Pixels signedIn = snapshot();
    EXPECT_TRUE(runs(signedIn, kPillRowShort, kAccent, 20).empty());
    pills = runs(signedIn, kPillRowTall, kAccent, 20);
    ASSERT_EQ(pills.size(), 1u);
    const Span start = pills[0];
    click(start.centre(), kPillRowTall);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"start", "", ""}}));

    // Off the home page the header's home buttons are gone.
    window->set_page("apps");
    settle();
    EXPECT_TRUE(runs(snapshot(), kPillRowTall, kAccent, 20).empty());

    // Signing out swaps back at once.
    window->set_page("home");
    window->set_logged_in(false);
    settle();
    pills = runs(snapshot(), kPillRowShort, kAccent, 20);
    ASSERT_EQ(pills.size(), 1u);
    EXPECT_NEAR(pills[0].centre(), login.centre(), 1);
}

TEST_F(LauncherPagesTest, StartButtonTooltipFollowsTheHint)
{
    signIn();
    const Span start = runs(snapshot(), kPillRowTall, kAccent, 20).at(0);
    ASSERT_TRUE(window->window().moveTo(float(start.centre()), kPillRowTall).ok());
    advance(999);
    EXPECT_EQ(window->hover_tooltip().text, "");
    advance(2);
    EXPECT_EQ(window->hover_tooltip().text, "시작하기를 눌러 원격 시작가능합니다.");
    pointer(KIVO_UI_POINTER_EXITED, 0, 0);
    EXPECT_EQ(window->hover_tooltip().text, "");

    window->set_start_hint("남은 시간 3시간");
    settle();
    ASSERT_TRUE(window->window().moveTo(float(start.centre()), kPillRowTall).ok());
    advance(1001);
    EXPECT_EQ(window->hover_tooltip().text, "남은 시간 3시간");
}

TEST_F(LauncherPagesTest, BackButtonVerbsByPage)
{
    struct Case {
        const char* page;
        std::vector<Action> expected;
    };
    const Case cases[] = {
        {"computers", {{"navigate", "home", ""}}},
        {"gamepad", {{"navigate", "home", ""}}},
        {"stream", {{"navigate", "home", ""}}},
        {"settings", {{"settings-back", "", ""}}},
        {"usb", {}},
        {"apps", {}},
    };
    for (const Case& c : cases) {
        window->set_page(c.page);
        settle();
        // The 44 px icon button is the left row's first cell, at x 10.
        click(32, 30);
        EXPECT_EQ(takeActions(), c.expected) << c.page;
    }
}

// Mean y of the title's pixels around the window's centre, or -1.
double titleCentreY(const kivo_ui::Pixels& pixels)
{
    const Rgb text{0xF2, 0xF5, 0xFD};
    double sum = 0;
    int count = 0;
    for (int y = 0; y < 84; y++) {
        for (int x = 360; x < 440; x++) {
            const uint8_t* p = pixels.data() + (size_t(y) * pixels.width() + size_t(x)) * 4;
            if (std::abs(p[0] - text[0]) <= 8 && std::abs(p[1] - text[1]) <= 8 && std::abs(p[2] - text[2]) <= 8) {
                sum += y;
                count++;
            }
        }
    }
    return count < 20 ? -1 : sum / count;
}

TEST_F(LauncherPagesTest, TitleVariantSwapsWithTheHeaderHeight)
{
    // Wide variant: centred in the 60 px bar; compact: a 60 px box 12 px
    // down in the 84 px bar.
    const double wide = titleCentreY(snapshot());
    EXPECT_NEAR(wide, 30, 4);
    signIn();
    EXPECT_NEAR(titleCentreY(snapshot()), wide + 12, 3);
    window->set_page("computers");
    settle();
    EXPECT_NEAR(titleCentreY(snapshot()), wide, 1);
}

// --- Notices ----------------------------------------------------------------

std::vector<ItemRow> notices(int count)
{
    std::vector<ItemRow> rows;
    for (int i = 0; i < count; i++) {
        rows.push_back(ItemRow{std::to_string(i), "공지 " + std::to_string(i + 1), "내용입니다.", "", "notice", false});
    }
    return rows;
}

class NoticePanelTest : public LauncherPagesTest {
protected:
    // The header buttons of the card (◀, ▶, ×), left to right.
    std::vector<Span> headerButtons()
    {
        // Off the card, so that no button shows its hover fill.
        pointer(KIVO_UI_POINTER_MOVED, 5, 590);
        return runs(snapshot(), 126, kButtonBody, 10, 60, 740);
    }
    void clickHeaderButton(size_t index)
    {
        const std::vector<Span> buttons = headerButtons();
        ASSERT_GT(buttons.size(), index);
        click(buttons[index].centre(), 126);
    }
};

TEST_F(NoticePanelTest, PagingWrapsAtBothEnds)
{
    window->set_notice_rows(notices(3));
    settle();
    ASSERT_TRUE(window->notice_visible());
    ASSERT_EQ(headerButtons().size(), 3u);

    struct Step {
        size_t button; // 0 previous, 1 next
        int shown;
    };
    const Step steps[] = {{0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 0}, {0, 2}, {0, 1}};
    for (const Step& s : steps) {
        clickHeaderButton(s.button);
        EXPECT_EQ(window->current_notice_index(), s.shown);
        EXPECT_EQ(window->notice_index(), s.shown);
    }
    EXPECT_TRUE(takeActions().empty());
}

TEST_F(NoticePanelTest, ShrinkingListClampsWithoutForgettingTheRequest)
{
    window->set_notice_rows(notices(5));
    window->set_notice_index(3);
    settle();
    window->set_notice_rows(notices(3));
    settle();
    EXPECT_EQ(window->current_notice_index(), 2);
    EXPECT_EQ(window->notice_index(), 3);
    clickHeaderButton(1);
    EXPECT_EQ(window->current_notice_index(), 0);
}

TEST_F(NoticePanelTest, OneNoticeHasOnlyTheCloseControl)
{
    window->set_notice_rows(notices(1));
    settle();
    EXPECT_EQ(headerButtons().size(), 1u);
}

TEST_F(NoticePanelTest, ReadRaisesTheShownRowsVerb)
{
    window->set_notice_rows(notices(3));
    window->set_notice_index(2);
    settle();
    // The read button: the lowest default button at the card's right.
    const kivo_ui::Pixels pixels = snapshot();
    int y = -1;
    for (int row = 160; row < 560; row++) {
        if (!runs(pixels, row, kButtonBody, 10, 560, 740).empty()) {
            y = row;
        }
    }
    ASSERT_GT(y, 160);
    const Span read = runs(pixels, y - 4, kButtonBody, 10, 560, 740).at(0);
    click(read.centre(), y - 4);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"notice", "2", ""}}));
}

TEST_F(NoticePanelTest, ClosedForTheRestOfTheRun)
{
    window->set_notice_rows(notices(2));
    settle();
    // Logo hidden while the card shows: the page centre is the card's or
    // the gradient's colour, not the logo's.
    clickHeaderButton(2);
    EXPECT_TRUE(window->notice_closed());
    EXPECT_FALSE(window->notice_visible());
    EXPECT_TRUE(takeActions().empty());
    EXPECT_TRUE(headerButtons().empty());

    window->set_notice_rows(notices(4));
    window->set_page("computers");
    settle();
    window->set_page("home");
    settle();
    EXPECT_FALSE(window->notice_visible());
    EXPECT_TRUE(headerButtons().empty());
}

// --- Sign-in sheet ----------------------------------------------------------

class SignInTest : public LauncherPagesTest {
protected:
    void openSheet()
    {
        window->set_login_open(true);
        settle();
    }
    // Closes the sheet and lets the window drop it (a frame is drawn), so
    // the next opening starts afresh.
    void closeSheet()
    {
        window->set_login_open(false);
        settle();
        snapshot();
    }
    // Fills the two fields from the ID field (which has the focus when the
    // sheet opens) and submits with Return in the password field.
    void fillAndSubmit(const std::string& id, const std::string& password)
    {
        type(id);
        tap(kReturn);
        type(password);
        tap(kReturn);
    }
    // The form's button row: its default-look buttons, left to right.
    std::vector<Span> formButtons(int& y)
    {
        const kivo_ui::Pixels pixels = snapshot();
        for (y = 599; y > 0; y--) {
            std::vector<Span> found = runs(pixels, y, kButtonBody, 20, 228, 572);
            if (found.size() >= 2) {
                y -= 4;
                return runs(pixels, y, kButtonBody, 20, 228, 572);
            }
        }
        return {};
    }
};

TEST_F(SignInTest, OptionsComeBeforeLoginAndFollowTheBoxes)
{
    struct Case {
        const char* name;
        bool rememberId;
        bool rememberPassword;
        std::vector<int> toggles; // Tab steps from the ID field to each box toggled, in order
        const char* optionId;
        const char* optionPassword;
    };
    const Case cases[] = {
        {"nothing remembered", false, false, {}, "false", "false"},
        {"id only", true, false, {}, "true", "false"},
        {"both", true, true, {}, "true", "true"},
        {"user checks the password box", true, false, {3}, "true", "true"},
        {"user checks the id box", false, false, {2}, "true", "false"},
        {"unchecking the id box unchecks both", true, true, {2}, "false", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window->set_remember_id(c.rememberId);
        window->set_remember_password(c.rememberPassword);
        openSheet();
        for (int steps : c.toggles) {
            for (int i = 0; i < steps; i++) {
                tap(kTab);
            }
            tap(kSpace);
            for (int i = 0; i < steps; i++) {
                tap(kBacktab);
            }
        }
        fillAndSubmit("user", "pw");
        EXPECT_EQ(takeActions(), (std::vector<Action>{{"login-options", c.optionId, c.optionPassword},
                                                      {"login", "user", "pw"}}));
        EXPECT_FALSE(window->login_open());
    }
}

TEST_F(SignInTest, EmptyFieldsOrBusyRefuseTheSubmission)
{
    struct Case {
        const char* id;
        const char* password;
        bool busy;
    };
    const Case cases[] = {{"user", "", false}, {"", "pw", false}, {"user", "pw", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + "/" + c.password + (c.busy ? " busy" : ""));
        openSheet();
        type(c.id);
        tap(kReturn); // moves to the password field, also from an empty ID
        type(c.password);
        window->set_busy(c.busy);
        settle();
        tap(kReturn);
        EXPECT_TRUE(takeActions().empty());
        EXPECT_TRUE(window->login_open());
        window->set_busy(false);
        closeSheet();
    }
    // Spaces count as text here; the controller trims.
    openSheet();
    fillAndSubmit(" ", " ");
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"login-options", "false", "false"}, {"login", " ", " "}}));
}

TEST_F(SignInTest, ControllerWritesOverwriteOnlyOnChange)
{
    openSheet();
    type("lee");
    // Writing the value the field started from is no change: the typed
    // text stays. A new password reaches the untouched field.
    window->set_saved_id("");
    window->set_saved_password("pw");
    settle();
    tap(kReturn);
    tap(kReturn);
    EXPECT_EQ(takeActions().back(), (Action{"login", "lee", "pw"}));

    openSheet();
    type("abc");
    window->set_saved_id("kim");
    settle();
    tap(kReturn);
    tap(kReturn);
    EXPECT_EQ(takeActions().back(), (Action{"login", "kim", "pw"}));

    // The boxes: the user checks "아이디 저장"; the controller writing the
    // same `remember-id` (false) leaves it checked, a real change resets it.
    openSheet();
    tap(kTab);
    tap(kTab);
    tap(kSpace);
    window->set_remember_id(false);
    settle();
    tap(kBacktab);
    tap(kBacktab);
    fillAndSubmit("", ""); // the fields hold the controller's "kim" and "pw"
    EXPECT_EQ(takeActions().front(), (Action{"login-options", "true", "false"}));

    openSheet();
    tap(kTab);
    tap(kTab);
    tap(kSpace);
    window->set_remember_id(true);
    settle();
    window->set_remember_id(false);
    settle();
    tap(kBacktab);
    tap(kBacktab);
    fillAndSubmit("", "");
    EXPECT_EQ(takeActions().front(), (Action{"login-options", "false", "false"}));
}

TEST_F(SignInTest, DeleteNamesTheTypedIdAndSavedAccountRowFollowsTheModel)
{
    window->set_saved_accounts({"kim"});
    openSheet();
    snapshot();
    type("lee");
    // "삭제" is the element before the ID field.
    tap(kBacktab);
    tap(kSpace);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"login-clear", "lee", ""}}));
    EXPECT_TRUE(window->login_open());

    // Without saved accounts the row is gone: the element before the ID
    // field is the sheet itself, and Space there does nothing.
    closeSheet();
    window->set_saved_accounts({});
    openSheet();
    type("lee");
    tap(kBacktab);
    tap(kSpace);
    EXPECT_TRUE(takeActions().empty());
}

TEST_F(SignInTest, ChoosingASavedAccountAsksForItAndTheFieldsFollow)
{
    window->set_saved_accounts({"kim", "lee"});
    openSheet();
    // With the ID field empty "삭제" is disabled and skipped: the element
    // before the field is the account list; Down chooses its next entry.
    tap(kBacktab);
    tap(kDown);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"login-saved", "kim", ""}}));
    // The controller answers with the account's values.
    window->set_saved_id("kim");
    window->set_saved_password("secret");
    settle();
    tap(kTab);
    tap(kTab); // "삭제" is enabled now that the ID field holds "kim"
    tap(kReturn);
    tap(kReturn);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"login-options", "false", "false"}, {"login", "kim", "secret"}}));
}

TEST_F(SignInTest, EscapeCancelAndTheDimmedAreaKeepOrCloseTheSheet)
{
    openSheet();
    type("x");
    tap(kEscape);
    EXPECT_FALSE(window->login_open());
    EXPECT_TRUE(takeActions().empty());

    // A click on the dimmed area reaches nothing beneath and leaves the
    // sheet open; Escape still closes it from there.
    openSheet();
    click(20, 300);
    EXPECT_TRUE(window->login_open());
    tap(kEscape);
    EXPECT_FALSE(window->login_open());
    EXPECT_TRUE(takeActions().empty());

    openSheet();
    int y = 0;
    std::vector<Span> buttons = formButtons(y);
    ASSERT_EQ(buttons.size(), 2u);
    // "홈페이지" keeps the sheet open; "취소" closes it without a verb.
    click(buttons[0].centre(), y);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"open-website", "", ""}}));
    EXPECT_TRUE(window->login_open());
    click(buttons[1].centre(), y);
    EXPECT_FALSE(window->login_open());
    EXPECT_TRUE(takeActions().empty());
}

// --- Logout section ---------------------------------------------------------

TEST_F(LauncherPagesTest, KeepOfflineSurvivesAPageRoundTrip)
{
    signIn();
    const Span start = runs(snapshot(), kPillRowTall, kAccent, 20).at(0);
    // The flat logout button lights up under the pointer: its lit span is
    // the panel's width (read above its label).
    ASSERT_TRUE(window->window().moveTo(float(start.from - 14), 30).ok());
    settle();
    const std::vector<Span> lit = runs(snapshot(), 16, kHover, 20);
    ASSERT_EQ(lit.size(), 1u);
    const Span panel = lit[0];
    EXPECT_NEAR(panel.to, start.from - 9, 2);

    // The box is centred under the button.
    click(panel.centre(), 70);
    EXPECT_TRUE(window->keep_offline());
    EXPECT_TRUE(takeActions().empty());

    window->set_page("computers");
    settle();
    window->set_page("home");
    settle();
    EXPECT_TRUE(window->keep_offline());
    click(panel.centre(), 30);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"logout", "true", ""}}));
    // The re-created box shows the kept state: one click unchecks it.
    click(panel.centre(), 70);
    EXPECT_FALSE(window->keep_offline());
    click(panel.centre(), 30);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"logout", "false", ""}}));

    // The explanation after a second on the box.
    ASSERT_TRUE(window->window().moveTo(float(panel.centre()), 70).ok());
    advance(1001);
    EXPECT_EQ(window->hover_tooltip().text, "로그아웃해도 원격 PC는 켜져 있고,\n이용 시간은 계속 차감됩니다.");
    EXPECT_EQ(window->hover_tooltip().durationMs, 5000);
}

// --- Computers and apps grid ------------------------------------------------

ItemRow host(const std::string& id, bool enabled = true)
{
    return ItemRow{id, "PC " + id, "온라인", "", "open-computer", enabled};
}

// A point on the left edge of the monitor icon's frame, relative to its
// tile (the 24-unit icon drawn 198 px wide, 1 px into its 200 px box).
constexpr int kIconFrameX = 50 + 1 + 16;
constexpr int kIconFrameY = 6 + 82;
// The same height in the middle of the screen, which is cut out.
constexpr int kIconScreenX = 50 + 1 + 99;

TEST_F(LauncherPagesTest, TilesSitWhereTheWorkedExampleSays)
{
    open(1280, 800);
    window->set_page("computers");
    std::vector<ItemRow> rows;
    for (int i = 0; i < 5; i++) {
        rows.push_back(host(std::to_string(i)));
    }
    window->set_item_rows(rows);
    settle();
    // Grid container: 670 high, centred in the 674 px tile area that starts
    // below the add-PC row at y 60 + 10 + 36 + 10.
    const int gridX = 10;
    const int gridY = 116 + 2;
    const kivo_ui::Pixels pixels = snapshot();
    struct Tile {
        int x, y;
    };
    for (const Tile& t : {Tile{15, 10}, Tile{325, 10}, Tile{635, 10}, Tile{945, 10}, Tile{15, 340}}) {
        SCOPED_TRACE(std::to_string(t.x) + "," + std::to_string(t.y));
        const int x = gridX + t.x;
        const int y = gridY + t.y;
        EXPECT_TRUE(near(pixel(pixels, x + kIconFrameX, y + kIconFrameY), kWhite, 40));
        EXPECT_TRUE(near(pixel(pixels, x + kIconScreenX, y + kIconFrameY), kBackground));
    }
    // No sixth tile beside the fifth.
    EXPECT_TRUE(near(pixel(pixels, gridX + 325 + kIconFrameX, gridY + 340 + kIconFrameY), kBackground));

    // Hovering a host tile fills it.
    ASSERT_TRUE(window->window().moveTo(float(gridX + 325 + 150), float(gridY + 10 + 160)).ok());
    settle();
    const kivo_ui::Pixels hovered = snapshot();
    EXPECT_TRUE(near(pixel(hovered, gridX + 325 + 20, gridY + 10 + 20), kHover));
    EXPECT_TRUE(near(pixel(hovered, gridX + 15 + 20, gridY + 10 + 20), kBackground));
}

class TileActivationTest : public LauncherPagesTest {
protected:
    // Two hosts at 800 x 600: two columns, the grid row centred in the area.
    static constexpr int kTileY = 116 + 67 + 10;
    static constexpr int kFirstX = 10 + 85;
    static constexpr int kSecondX = 10 + 395;

    void SetUp() override
    {
        LauncherPagesTest::SetUp();
        window->set_page("computers");
        window->set_item_rows({host("a"), host("b", false)});
        settle();
    }
};

TEST_F(TileActivationTest, ClickKeysAndMenuRaiseTheirVerbs)
{
    const kivo_ui::Pixels pixels = snapshot();
    ASSERT_TRUE(near(pixel(pixels, kFirstX + kIconFrameX, kTileY + kIconFrameY), kWhite, 40));
    ASSERT_TRUE(near(pixel(pixels, kSecondX + kIconFrameX, kTileY + kIconFrameY), kWhite, 40));

    struct Case {
        const char* name;
        int tileX;
        std::function<void()> gesture;
        std::vector<Action> expected;
    };
    const Action openA{"open-computer", "a", ""};
    const Action menuA{"item-menu", "a", "computers"};
    const Action menuB{"item-menu", "b", "computers"};
    const auto focusTile = [this](int x) { click(x + 150, kTileY + 150); };
    const std::vector<Case> cases = {
        {"click", kFirstX, [&] { focusTile(kFirstX); }, {openA}},
        {"click on a disabled row", kSecondX, [&] { focusTile(kSecondX); }, {}},
        {"return", kFirstX, [this] { tap(kReturn); }, {openA}},
        {"space", kFirstX, [this] { tap(kSpace); }, {openA}},
        {"repeated return", kFirstX,
         [this] {
             press(kReturn, true);
             release(kReturn);
         },
         {}},
        {"repeated space", kFirstX,
         [this] {
             press(kSpace, true);
             release(kSpace);
         },
         {}},
        {"return on a disabled row", kSecondX, [this] { tap(kReturn); }, {}},
        {"right press alone", kFirstX,
         [this] { pointer(KIVO_UI_POINTER_PRESSED, kFirstX + 150, kTileY + 150, KIVO_UI_BUTTON_RIGHT); },
         {}},
        {"right release", kFirstX,
         [this] {
             pointer(KIVO_UI_POINTER_RELEASED, kFirstX + 150, kTileY + 150, KIVO_UI_BUTTON_RIGHT);
         },
         {menuA}},
        {"right click on a disabled row", kSecondX,
         [this] { click(kSecondX + 150, kTileY + 150, KIVO_UI_BUTTON_RIGHT); }, {menuB}},
        {"menu key", kFirstX, [this] { tap(kMenu); }, {menuA}},
        {"menu key on a disabled row", kSecondX, [this] { tap(kMenu); }, {menuB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Give the tile the focus first (a click on the disabled one raises
        // nothing; on the other one the verb is dropped here).
        focusTile(c.tileX);
        takeActions();
        c.gesture();
        EXPECT_EQ(takeActions(), c.expected);
    }
}

TEST_F(TileActivationTest, MenuOnTheAppsPageCarriesThatPage)
{
    window->set_page("apps");
    window->set_item_rows({ItemRow{"0", "원격하기", "", "Desktop", "launch-app", true}});
    settle();
    // 800 px on "apps": three 240 px columns from x 10 + 30.
    const int x = 10 + 30 + 5 + 115;
    const int y = 150;
    click(x, y + 100, KIVO_UI_BUTTON_RIGHT);
    click(x, y + 100);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"item-menu", "0", "apps"}, {"launch-app", "0", "Desktop"}}));
}

TEST_F(LauncherPagesTest, AppTilesShowTheirPictureUnderTheVeil)
{
    window->set_page("apps");
    window->set_item_rows({ItemRow{"0", "원격하기", "", "", "launch-app", true},
                           ItemRow{"1", "가상 키보드 마우스로\n원격하기", "", "", "launch-app", true, false, true}});
    settle();
    const kivo_ui::Pixels pixels = snapshot();
    // 800 px on "apps": three columns from x 40; the tiles' top rows at
    // y 60 + 10 + tile area offset. Probe 12 px into each tile's corner,
    // below the title box's top where only picture and veil are drawn.
    const auto probe = [&](int tileX) {
        // Search down the tile's left strip for the first non-background pixel.
        for (int row = 70; row < 560; row++) {
            const Rgb c = pixel(pixels, tileX + 12, row);
            if (!near(c, kBackground, 6)) {
                return pixel(pixels, tileX + 12, row + 12);
            }
        }
        return Rgb{-1, -1, -1};
    };
    const Rgb plain = probe(45);
    const Rgb virtualUsb = probe(285);
    // The blue veil over the grey picture: blue dominates; the green one:
    // green dominates. Neither is the flat veil colour alone: the picture
    // shows through.
    EXPECT_GT(plain[2], plain[1] + 20) << plain[0] << "," << plain[1] << "," << plain[2];
    EXPECT_GT(virtualUsb[1], virtualUsb[2] - 10) << virtualUsb[0] << "," << virtualUsb[1] << "," << virtualUsb[2];
    EXPECT_FALSE(near(plain, Rgb{0x27, 0x41, 0x7D}, 4));
}

TEST_F(LauncherPagesTest, TallGridScrollsSoEveryTileCanBeReached)
{
    window->set_page("computers");
    std::vector<ItemRow> rows;
    for (int i = 0; i < 5; i++) {
        rows.push_back(host(std::to_string(i)));
    }
    window->set_item_rows(rows);
    settle();
    // Three grid rows (1000 px) in a 474 px area: the first row starts at
    // the top of the area.
    EXPECT_TRUE(near(pixel(snapshot(), 95 + kIconFrameX, 126 + kIconFrameY), kWhite, 40));
    ASSERT_TRUE(window->window().dispatchPointer(KIVO_UI_POINTER_SCROLLED, 400, 300, KIVO_UI_BUTTON_NONE, 0, -2000).ok());
    settle();
    // Scrolled to the end: the last row ends 10 px above the area's bottom
    // (y 590), so tile 4 starts at 590 - 330 + 10 - 10.
    const int lastY = 590 - 320 - 10;
    EXPECT_TRUE(near(pixel(snapshot(), 95 + kIconFrameX, lastY + kIconFrameY), kWhite, 40));
    click(95 + 150, lastY + 150);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"open-computer", "4", ""}}));
}

TEST_F(LauncherPagesTest, AddHostAndEmptyStates)
{
    window->set_page("computers");
    settle();
    // The add-PC button at the page's top left.
    const std::vector<Span> add = runs(snapshot(), 74, kButtonBody, 20, 0, 400);
    ASSERT_EQ(add.size(), 1u);
    EXPECT_NEAR(add[0].from, 11, 2);
    click(add[0].centre(), 74);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"add-host", "", ""}}));
    // The empty-state text under it.
    const Rgb body{0xC0, 0xCB, 0xE1};
    EXPECT_GT(countNear(snapshot(), 200, 116, 600, 140, body, 30), 10);

    window->set_item_rows({host("a")});
    settle();
    EXPECT_EQ(countNear(snapshot(), 200, 116, 600, 140, body, 30), 0);
}

// --- Help panel -------------------------------------------------------------

TEST_F(LauncherPagesTest, HelpLinksRaiseOpenUrlOnTheAppsPageOnly)
{
    window->set_page("apps");
    settle();
    const kivo_ui::Pixels pixels = snapshot();
    // The link row: the lowest rows holding the links' colour.
    int linkY = -1;
    int left = 800;
    int right = -1;
    for (int y = 300; y < 600; y++) {
        int count = 0;
        for (int x = 0; x < 800; x++) {
            if (near(pixel(pixels, x, y), kAccent, 10)) {
                count++;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        if (count > 20 && linkY < 0) {
            linkY = y;
        }
    }
    ASSERT_GT(linkY, 0);
    // Centred as a row.
    EXPECT_NEAR((left + right) / 2.0, 400, 3);
    click(left + 2, linkY + 2);
    click(right - 2, linkY + 2);
    click(400, linkY + 2); // the separator
    EXPECT_EQ(takeActions(),
              (std::vector<Action>{{"open-url", "help", ""}, {"open-url", "virtual-usb-help", ""}}));

    window->set_page("computers");
    settle();
    EXPECT_EQ(countNear(snapshot(), 0, 300, 800, 600, kAccent, 10), 0);
}

// --- Devices page and cards -------------------------------------------------

TEST_F(LauncherPagesTest, UsbToolbarVerbs)
{
    window->set_page("usb");
    settle();
    // 36 px toolbar ending 20 px above the bottom: y 544 to 580; read 9 px
    // into it, below the corners' rounding and above the labels.
    const int y = 553;
    const kivo_ui::Pixels pixels = snapshot();
    const std::vector<Span> plain = runs(pixels, y, kButtonBody, 20);
    const std::vector<Span> primary = runs(pixels, y, kAccent, 20);
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(primary.size(), 1u);
    // Right-aligned at x 780 with 8 px gaps (the plain ones have a 1 px
    // border around their fill).
    EXPECT_EQ(primary[0].to, 779);
    EXPECT_NEAR(plain[1].to, primary[0].from - 10, 1);
    EXPECT_NEAR(plain[0].to, plain[1].from - 11, 1);
    click(plain[0].centre(), y);
    click(plain[1].centre(), y);
    click(primary[0].centre(), y);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"refresh-usb", "", ""}, {"connect-usb-all", "", ""},
                                                  {"start-stream", "", ""}}));

    window->set_page("gamepad");
    settle();
    EXPECT_TRUE(runs(snapshot(), 548, kButtonBody, 20).empty());
    EXPECT_TRUE(runs(snapshot(), 548, kAccent, 20).empty());
}

TEST_F(LauncherPagesTest, DeviceCardsRaiseTheirRowsVerb)
{
    window->set_page("usb");
    window->set_item_rows({
        ItemRow{"1-1", "키보드", "버스 ID: 1-1 · 연결됨", "1-1", "usb-toggle", true, true},
        ItemRow{"1-2", "마우스", "버스 ID: 1-2 · 대기 중", "1-2", "usb-toggle", true, false},
        ItemRow{"1-3", "알 수 없는 디바이스", "", "1-3", "usb-toggle", false, false},
        ItemRow{"x", "버튼 없음", "", "", "", true},
    });
    settle();
    const kivo_ui::Pixels pixels = snapshot();
    // Each card's button: the first band of its fill at the card's right.
    // (A button's fill, not the accent border across the whole card.)
    const auto buttonRow = [&](const Rgb& fill, int from) {
        for (int y = from; y < 540; y++) {
            for (const Span& s : runs(pixels, y, fill, 20, 560, 767)) {
                if (s.width() < 150) {
                    return y + 8;
                }
            }
        }
        return -1;
    };
    const int connected = buttonRow(kAccent, 60);
    const int waiting = buttonRow(kButtonBody, 60);
    ASSERT_GT(connected, 0);
    ASSERT_GT(waiting, connected + 76);
    // The connected card has the accent border, the waiting one the plain.
    EXPECT_TRUE(near(pixel(pixels, 20, connected + 10), kAccent, 3));
    EXPECT_TRUE(near(pixel(pixels, 20, waiting + 10), Rgb{0x35, 0x45, 0x63}, 3));

    click(runs(pixels, connected, kAccent, 20, 560, 767).at(0).centre(), connected);
    click(runs(pixels, waiting, kButtonBody, 20, 560, 767).at(0).centre(), waiting);
    // The disabled card's button, 84 px further down (76 + 8): nothing.
    const int disabled = waiting + (waiting - connected);
    click(740, disabled);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"usb-toggle", "1-1", "1-1"}, {"usb-toggle", "1-2", "1-2"}}));
    // A row without a verb has no button.
    EXPECT_TRUE(runs(pixels, disabled + (waiting - connected), kButtonBody, 20, 560, 767).empty());
}

// --- Stream page ------------------------------------------------------------

TEST_F(LauncherPagesTest, StreamPageButtonsRaiseTheirVerbs)
{
    window->set_page("stream");
    settle();
    const kivo_ui::Pixels pixels = snapshot();
    const int y = rowWithRun(pixels, 60, 600, kButtonBody, 30) + 8;
    ASSERT_GT(y, 68);
    const std::vector<Span> buttons = runs(pixels, y, kButtonBody, 20);
    ASSERT_EQ(buttons.size(), 2u);
    // A centred pair, 8 px apart (each fill inside a 1 px border).
    EXPECT_NEAR((buttons[0].from + buttons[1].to) / 2.0, 399.5, 1);
    EXPECT_NEAR(buttons[1].from - buttons[0].to, 11, 1);
    click(buttons[0].centre(), y);
    click(buttons[0].centre(), y); // never disabled: twice is twice
    click(buttons[1].centre(), y);
    tap(kReturn); // the end button has the focus now
    press(kReturn, true);
    release(kReturn);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"stream-reconnect", "", ""},
                                                  {"stream-reconnect", "", ""},
                                                  {"stream-stop", "", ""},
                                                  {"stream-stop", "", ""}}));
}

// --- Busy spinner -----------------------------------------------------------

TEST(BusySpinner, TurnsWithItsDefaultSettings)
{
    kivo_ui::Definition definition;
    const Status compiled = kivo_ui::Definition::compile(
        "import { BusySpinner } from \"@kivo/launcher/shared.slint\";\n"
        "export component P inherits Window { width: 100px; height: 100px; background: black;\n"
        "    BusySpinner { width: 100px; height: 100px; } }\n",
        "tests/spinner-probe.slint", "P", definition);
    ASSERT_TRUE(compiled.ok()) << compiled.message();
    kivo_ui::Component probe;
    ASSERT_TRUE(definition.create(probe).ok());
    ASSERT_TRUE(probe.setPhysicalSize(100, 100).ok());
    ASSERT_TRUE(probe.show().ok());
    const auto frame = [&probe]() {
        EXPECT_TRUE(kivo_ui::advanceOffscreenTime(0).ok());
        kivo_ui::Pixels pixels;
        EXPECT_TRUE(probe.snapshot(pixels).ok());
        std::vector<bool> lit;
        for (size_t i = 0; i < size_t(pixels.width()) * pixels.height(); i++) {
            const uint8_t* p = pixels.data() + i * 4;
            lit.push_back(p[0] + p[1] + p[2] > 120);
        }
        return lit;
    };
    const std::vector<bool> first = frame();
    ASSERT_TRUE(kivo_ui::advanceOffscreenTime(700).ok());
    const std::vector<bool> later = frame();
    const auto litCount = [](const std::vector<bool>& lit) { return std::count(lit.begin(), lit.end(), true); };
    // An arc is drawn, and it has moved: the ring is indeterminate unless
    // told otherwise.
    EXPECT_GT(litCount(first), 50);
    EXPECT_GT(litCount(later), 50);
    EXPECT_NE(first, later);
}
