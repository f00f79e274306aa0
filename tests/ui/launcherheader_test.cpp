// The launcher window's header, home page buttons, notice card, sign-in
// sheet, logout section and busy spinner on the offscreen platform.

#include "launcherpages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace launcher_test;
using kivo_launcher::ItemRow;
using kivo_ui::Status;
using kivo_ui::Value;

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


// --- Header and home page ---------------------------------------------------

TEST_F(LauncherPagesTest, HeaderButtonsSwapOnSignIn)
{
    // The header's controls are found by their accessible labels; the
    // pixels inside a button's box tell whether it is drawn lit.
    const auto litAccent = [](const kivo_ui::Pixels& pixels, const kivo_ui_test::Element& button) {
        const int lit = countNear(pixels, int(button.x), int(button.y), int(button.right()), int(button.bottom()),
                                  kAccent, 2);
        return lit > button.width * button.height / 3;
    };
    window->set_page("home");
    settle();
    // Signed out, as at the very first start: the user line is empty.
    EXPECT_TRUE(kivo_ui_test::findByText(kivo_ui_test::elementsOf(window->window()), "-").empty());
    // Signed out: the log-in button, lit, and the homepage button.
    ASSERT_EQ(controlCount("로그인"), 1u);
    EXPECT_EQ(controlCount("시작하기"), 0u);
    const kivo_ui_test::Element login = control("로그인");
    EXPECT_TRUE(litAccent(snapshot(), login));
    click(int(login.centreX()), int(login.centreY()));
    EXPECT_TRUE(window->login_open());
    EXPECT_TRUE(takeActions().empty());
    click(int(login.centreX()), int(login.centreY())); // again: still open, still no verb
    window->set_login_open(false);
    settle();

    EXPECT_FALSE(litAccent(snapshot(), control("홈페이지")));
    clickControl("홈페이지");
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"open-website", "", ""}}));

    // Signed in: the start button, lit, takes the log-in button's place,
    // and the user line shows what the controller wrote.
    signIn();
    EXPECT_EQ(kivo_ui_test::findByText(kivo_ui_test::elementsOf(window->window()), "홍길동").size(), 1u);
    EXPECT_EQ(controlCount("로그인"), 0u);
    EXPECT_EQ(controlCount("홈페이지"), 0u);
    ASSERT_EQ(controlCount("시작하기"), 1u);
    EXPECT_TRUE(litAccent(snapshot(), control("시작하기")));
    clickControl("시작하기");
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"start", "", ""}}));

    // Off the home page the header's home buttons are gone.
    window->set_page("apps");
    settle();
    EXPECT_EQ(controlCount("시작하기"), 0u);

    // Signing out swaps back at once.
    window->set_page("home");
    window->set_logged_in(false);
    window->set_user_name("");
    settle();
    ASSERT_EQ(controlCount("로그인"), 1u);
    EXPECT_TRUE(kivo_ui_test::findByText(kivo_ui_test::elementsOf(window->window()), "-").empty());
    EXPECT_NEAR(control("로그인").centreX(), login.centreX(), 1);
}

TEST_F(LauncherPagesTest, StartButtonTooltipFollowsTheHint)
{
    signIn();
    const kivo_ui_test::Element start = control("시작하기");
    ASSERT_TRUE(window->window().moveTo(float(start.centreX()), float(start.centreY())).ok());
    advance(999);
    EXPECT_EQ(window->hover_tooltip().text, "");
    advance(2);
    EXPECT_EQ(window->hover_tooltip().text, "시작하기를 눌러 원격 시작가능합니다.");
    pointer(KIVO_UI_POINTER_EXITED, 0, 0);
    EXPECT_EQ(window->hover_tooltip().text, "");

    window->set_start_hint("남은 시간 3시간");
    settle();
    ASSERT_TRUE(window->window().moveTo(float(start.centreX()), float(start.centreY())).ok());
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
        if (c.expected.empty()) {
            EXPECT_EQ(controlCount("뒤로"), 0u) << c.page;
            continue;
        }
        clickControl("뒤로");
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
    // The header buttons of the card (◀, ▶, ×) by their labels.
    static constexpr std::string_view kHeaderButtons[] = {"이전 공지", "다음 공지", "공지 닫기"};
    size_t headerButtonCount()
    {
        size_t count = 0;
        for (std::string_view label : kHeaderButtons) {
            count += controlCount(label);
        }
        return count;
    }
    void clickHeaderButton(size_t index) { clickControl(kHeaderButtons[index]); }
};

TEST_F(NoticePanelTest, PagingWrapsAtBothEnds)
{
    window->set_notice_rows(notices(3));
    settle();
    ASSERT_TRUE(window->notice_visible());
    ASSERT_EQ(headerButtonCount(), 3u);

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
    EXPECT_EQ(headerButtonCount(), 1u);
    EXPECT_EQ(controlCount("공지 닫기"), 1u);
}

TEST_F(NoticePanelTest, LongBodyScrollsAndEveryNoticeStartsAtItsTop)
{
    // The same long body on every notice, so the body areas can be compared.
    std::string body;
    for (int line = 1; line <= 40; line++) {
        body += "줄 " + std::to_string(line) + "\n";
    }
    std::vector<ItemRow> rows = notices(2);
    for (ItemRow& row : rows) {
        row.detail = body;
    }
    window->set_notice_rows(rows);
    settle();
    // Inside the 230 px body (from y 218), left of its scroll bar.
    const auto bodyArea = [this]() {
        pointer(KIVO_UI_POINTER_MOVED, 400, 300);
        const kivo_ui::Pixels pixels = snapshot();
        std::vector<Rgb> area;
        for (int y = 230; y < 440; y++) {
            for (int x = 72; x < 700; x++) {
                area.push_back(pixel(pixels, x, y));
            }
        }
        return area;
    };
    const std::vector<Rgb> top = bodyArea();
    // The body stops at its 230 px cap although the text is 40 lines long:
    // the read button follows 8 px below it (its fill from 1 px inside).
    EXPECT_NEAR(rowWithRun(snapshot(), 300, 600, kButtonBody, 10), 218 + 230 + 8 + 1, 3);

    ASSERT_TRUE(window->window().dispatchPointer(KIVO_UI_POINTER_SCROLLED, 400, 300, KIVO_UI_BUTTON_NONE, 0, -120).ok());
    settle();
    EXPECT_NE(bodyArea(), top) << "the body did not scroll";

    clickHeaderButton(1);
    ASSERT_EQ(window->current_notice_index(), 1);
    EXPECT_EQ(bodyArea(), top) << "the next notice did not start at its top";
}

TEST_F(NoticePanelTest, ReadRaisesTheShownRowsVerb)
{
    window->set_notice_rows(notices(3));
    window->set_notice_index(2);
    settle();
    clickControl("읽기");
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
    EXPECT_EQ(headerButtonCount(), 0u);

    window->set_notice_rows(notices(4));
    window->set_page("computers");
    settle();
    window->set_page("home");
    settle();
    EXPECT_FALSE(window->notice_visible());
    EXPECT_EQ(headerButtonCount(), 0u);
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
    // The sheet's control labelled `label`: the last one drawn, over the
    // page (the home page has a "홈페이지" button of its own).
    kivo_ui_test::Element sheetControl(std::string_view label)
    {
        const size_t count = controlCount(label);
        return control(label, count > 0 ? count - 1 : 0);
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
    // "홈페이지" keeps the sheet open; "취소" closes it without a verb.
    const kivo_ui_test::Element website = sheetControl("홈페이지");
    click(int(website.centreX()), int(website.centreY()));
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"open-website", "", ""}}));
    EXPECT_TRUE(window->login_open());
    const kivo_ui_test::Element cancel = sheetControl("취소");
    click(int(cancel.centreX()), int(cancel.centreY()));
    EXPECT_FALSE(window->login_open());
    EXPECT_TRUE(takeActions().empty());
}

// --- Logout section ---------------------------------------------------------

TEST_F(LauncherPagesTest, KeepOfflineSurvivesAPageRoundTrip)
{
    signIn();
    // The flat logout button lights up under the pointer, over its whole box.
    const kivo_ui_test::Element logout = control("로그아웃 및 사용종료");
    ASSERT_TRUE(window->window().moveTo(float(logout.centreX()), float(logout.centreY())).ok());
    settle();
    const std::vector<Span> lit = runs(snapshot(), int(logout.y) + 6, kHover, 20);
    ASSERT_EQ(lit.size(), 1u);
    EXPECT_NEAR(lit[0].from, logout.x, 2);
    EXPECT_NEAR(lit[0].to, logout.right() - 1, 2);

    const auto clickOn = [this](std::string_view label) {
        const kivo_ui_test::Element e = control(label);
        click(int(e.centreX()), int(e.centreY()));
    };
    clickOn("오프라인 유지");
    EXPECT_TRUE(window->keep_offline());
    EXPECT_TRUE(takeActions().empty());

    window->set_page("computers");
    settle();
    window->set_page("home");
    settle();
    EXPECT_TRUE(window->keep_offline());
    clickOn("로그아웃 및 사용종료");
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"logout", "true", ""}}));
    // The re-created box shows the kept state: one click unchecks it.
    clickOn("오프라인 유지");
    EXPECT_FALSE(window->keep_offline());
    clickOn("로그아웃 및 사용종료");
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"logout", "false", ""}}));

    // The explanation after a second on the box.
    const kivo_ui_test::Element box = control("오프라인 유지");
    ASSERT_TRUE(window->window().moveTo(float(box.centreX()), float(box.centreY())).ok());
    advance(1001);
    EXPECT_EQ(window->hover_tooltip().text, "로그아웃해도 원격 PC는 켜져 있고,\n이용 시간은 계속 차감됩니다.");
    EXPECT_EQ(window->hover_tooltip().durationMs, 5000);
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

} // namespace
