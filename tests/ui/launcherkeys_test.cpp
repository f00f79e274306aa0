// Keyboard-only use of the launcher window on the offscreen platform: Tab
// reaches every control of every page and each one shows that it has the
// focus; Escape closes the innermost open thing first and leaves the page
// behind the busy overlay alone; the overlay holds the keys while it shows;
// the keys find their way back into the sign-in sheet; a dialog the user
// asked for opens over the sheet.

#include "launcherpages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using launcher_test::Action;
using launcher_test::ItemRow;
using launcher_test::kBacktab;
using launcher_test::kEscape;
using launcher_test::kMenu;
using launcher_test::kReturn;
using launcher_test::kSpace;
using launcher_test::kTab;
using kivo_ui_test::Element;

ItemRow tile(std::string id, std::string title, std::string action, std::string value = {})
{
    ItemRow r;
    r.id = std::move(id);
    r.title = std::move(title);
    r.action = std::move(action);
    r.value = std::move(value);
    r.enabled = true;
    return r;
}

// Where the keyboard focus is: the control's accessible name and its place.
struct FocusStop {
    std::string name;
    Element owner;
};

class LauncherKeysTest : public launcher_test::LauncherPagesTest {
protected:
    std::optional<FocusStop> focusStop()
    {
        const std::vector<Element> elements = kivo_ui_test::elementsOf(window->window());
        const Element* focused = kivo_ui_test::focusedElement(elements);
        if (!focused) {
            return std::nullopt;
        }
        const Element* owner = kivo_ui_test::namedOwner(elements, *focused);
        return FocusStop {kivo_ui_test::accessibleName(elements, *focused), owner ? *owner : *focused};
    }

    std::string focusName()
    {
        const std::optional<FocusStop> stop = focusStop();
        return stop ? stop->name : "<no focus>";
    }

    // Presses Tab until the first stop comes round again (at most 40
    // presses); every stop with the snapshot taken there.
    std::vector<std::pair<FocusStop, kivo_ui::Pixels>> tabWalk()
    {
        std::vector<std::pair<FocusStop, kivo_ui::Pixels>> stops;
        for (int i = 0; i < 40; i++) {
            tap(kTab);
            const std::optional<FocusStop> stop = focusStop();
            if (!stop) {
                ADD_FAILURE() << "Tab left no element with the focus after " << stops.size() << " stops";
                break;
            }
            if (!stops.empty() && stop->name == stops.front().first.name && stop->owner.x == stops.front().first.owner.x &&
                stop->owner.y == stops.front().first.owner.y) {
                break;
            }
            stops.emplace_back(*stop, snapshot());
        }
        return stops;
    }

    static std::vector<std::string> names(const std::vector<std::pair<FocusStop, kivo_ui::Pixels>>& stops)
    {
        std::vector<std::string> list;
        for (const auto& [stop, pixels] : stops) {
            list.push_back(stop.name);
        }
        return list;
    }

    // Pixels that differ between two snapshots in the band around `box`
    // (from 4 px inside its edge to 6 px outside), where a focus ring lies.
    static int ringPixels(const kivo_ui::Pixels& focused, const kivo_ui::Pixels& unfocused, const Element& box)
    {
        const int width = int(focused.width()), height = int(focused.height());
        const int x0 = std::max(0, int(box.x) - 6), y0 = std::max(0, int(box.y) - 6);
        const int x1 = std::min(width, int(box.right()) + 6), y1 = std::min(height, int(box.bottom()) + 6);
        int changed = 0;
        for (int y = y0; y < y1; y++) {
            for (int x = x0; x < x1; x++) {
                const bool inner = x >= box.x + 4 && x < box.right() - 4 && y >= box.y + 4 && y < box.bottom() - 4;
                if (!inner && !near(pixel(focused, x, y), pixel(unfocused, x, y), 40)) {
                    changed++;
                }
            }
        }
        return changed;
    }

    // Walks the page by Tab from where the focus is now, which shows no
    // ring: the stops' names in order, each checked for a ring.
    std::vector<std::string> walkWithRings()
    {
        const kivo_ui::Pixels unfocused = snapshot();
        const auto stops = tabWalk();
        for (const auto& [stop, pixels] : stops) {
            EXPECT_FALSE(stop.name.empty()) << "a Tab stop without a name at " << stop.owner.x << "," << stop.owner.y;
            EXPECT_GE(ringPixels(pixels, unfocused, stop.owner), 40)
                << "\"" << stop.name << "\" shows no focus (" << stop.owner.x << "," << stop.owner.y << " "
                << stop.owner.width << "x" << stop.owner.height << ")";
        }
        return names(stops);
    }

    void signedIn(const std::string& page)
    {
        window->set_logged_in(true);
        window->set_user_name("남은 시간 3시간");
        window->set_page(page);
        settle();
    }
};

// Every page as the controller fills it, walked by Tab from the window's own
// keys: each control comes once, in the order of the page, with its focus
// drawn.
TEST_F(LauncherKeysTest, TabReachesEveryControlOfEveryPageAndEachShowsItsFocus)
{
    struct Case {
        const char* name;
        std::function<void()> show;
        std::vector<std::string> stops;
    };
    const std::vector<Case> cases = {
        {"home, signed out", [&] { window->set_page("home"); }, {"홈페이지", "로그인", "설정"}},
        {"home, signed in, notices",
         [&] {
             window->set_notice_rows({tile("0", "점검 안내", "notice", "0"), tile("1", "이벤트", "notice", "1")});
             signedIn("home");
         },
         {"로그아웃 및 사용종료", "오프라인 유지", "시작하기", "설정", "이전 공지", "다음 공지", "공지 닫기", "읽기"}},
        {"computers",
         [&] {
             window->set_item_rows({tile("a", "사무실 PC", "open-computer"), tile("b", "게임용 PC", "open-computer")});
             window->set_page("computers");
         },
         {"뒤로", "설정", "PC 추가", "사무실 PC", "게임용 PC"}},
        {"apps",
         [&] {
             window->set_item_rows({tile("0", "원격하기", "launch-app", "Desktop")});
             signedIn("apps");
         },
         {"로그아웃 및 사용종료", "오프라인 유지", "설정", "원격하기", "사용법 안내(브라우저)", "가상 USB 안내(브라우저)"}},
        {"stream", [&] { window->set_page("stream"); }, {"뒤로", "설정", "다시 연결", "연결 종료"}},
        {"PC menu",
         [&] {
             window->set_item_rows({tile("a", "← 목록으로", "host-op", "back"), tile("a", "이름 변경", "host-op", "rename")});
             window->set_page("computers");
         },
         {"뒤로", "설정", "PC 추가", "← 목록으로", "이름 변경"}},
        {"usb devices",
         [&] {
             window->set_item_rows({tile("1-1", "Virtual Keyboard", "usb-toggle", "1-1")});
             signedIn("usb");
         },
         {"설정", "연결", "연결 취소", "새로 고침", "모두 연결", "스트리밍 시작"}},
        {"settings",
         [&] {
             const auto setting = [](std::string key, std::string kind, std::string label) {
                 kivo_launcher::SettingRow r;
                 r.key = std::move(key);
                 r.kind = std::move(kind);
                 r.label = std::move(label);
                 return r;
             };
             kivo_launcher::SettingRow fps = setting("fps", "choice", "프레임 레이트");
             fps.options = {"30 FPS", "60 FPS"};
             fps.currentIndex = 1;
             fps.value = "60 FPS";
             window->set_setting_rows({setting("video", "heading", "비디오"), fps, setting("vsync", "bool", "수직 동기화"),
                                       setting("bitrate", "int", "비트레이트"), setting("reset", "action", "초기화")});
             window->set_page("settings");
         },
         {"뒤로", "설정", "프레임 레이트", "수직 동기화", "비트레이트", "적용", "열기"}},
        // The sheet from its dimmed area (a click there leaves the keys with
        // the sheet itself), both fields filled so that "로그인" is enabled.
        {"sign-in sheet",
         [&] {
             window->set_saved_accounts({"minsu"});
             window->set_saved_id("minsu");
             window->set_saved_password("pw");
             window->set_login_open(true);
             snapshot();
             click(20, 300);
         },
         {"저장된 계정", "삭제", "아이디", "비밀번호", "아이디 저장", "홈페이지", "취소", "로그인"}},
        {"dialog",
         [&] {
             window->set_dialog_title("종료");
             window->set_dialog_message("실행중인 PC가 종료됩니다. 종료하시겠습니까?");
             window->set_dialog_check_text("오프라인 연결 유지하기");
             window->set_dialog_cancel_text("취소");
             window->set_dialog_accept_text("확인");
             window->set_dialog_requested(true);
             window->set_dialog_key("exit:1");
         },
         {"오프라인 연결 유지하기", "취소", "확인"}},
        // Over a page: only the overlay's cancel.
        {"busy overlay with a cancel",
         [&] {
             window->set_page("home");
             window->set_busy(true);
             window->set_busy_cancel_text("연결 취소");
         },
         {"연결 취소"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(800, 600);
        c.show();
        settle();
        EXPECT_EQ(walkWithRings(), c.stops);
    }
}

// Tab and Shift+Tab go round inside the sign-in sheet and inside a dialog,
// never to the window behind them.
TEST_F(LauncherKeysTest, TabGoesRoundInsideTheSheetAndTheDialog)
{
    window->set_saved_accounts({"minsu"});
    window->set_login_open(true);
    snapshot();
    ASSERT_EQ(focusName(), "아이디");
    // "삭제" is disabled (the ID field is empty): Shift+Tab skips it.
    const std::vector<std::pair<std::string_view, std::string>> sheet = {
        {kBacktab, "저장된 계정"}, {kBacktab, "취소"}, {kTab, "저장된 계정"}, {kTab, "아이디"}};
    for (const auto& [key, name] : sheet) {
        tap(key);
        EXPECT_EQ(focusName(), name);
    }
    tap(kEscape);
    ASSERT_FALSE(window->login_open());

    // A dialog opens with the keys on itself: Shift+Tab goes to its last
    // control, Tab from there round to its first.
    window->set_dialog_title("PC 추가");
    window->set_dialog_cancel_text("취소");
    window->set_dialog_help_text("도움말");
    window->set_dialog_key("add-host:1");
    settle();
    const std::vector<std::pair<std::string_view, std::string>> dialog = {
        {kBacktab, "확인"}, {kTab, "도움말"}, {kBacktab, "확인"}, {kBacktab, "취소"}, {kBacktab, "도움말"},
        {kBacktab, "확인"}};
    for (const auto& [key, name] : dialog) {
        tap(key);
        EXPECT_EQ(focusName(), name);
    }
}

// Escape closes the innermost open thing: an operations menu before its
// page; behind the busy overlay the page stays (only a cancel the overlay
// offers is raised), also for the settings key.
TEST_F(LauncherKeysTest, EscapeClosesTheInnermostFirstAndLeavesThePageBehindTheBusyOverlay)
{
    const std::vector<ItemRow> hostMenu = {tile("pc", "← 목록으로", "host-op", "back"),
                                           tile("pc", "이름 변경", "host-op", "rename")};
    const std::vector<ItemRow> appMenu = {tile("0", "← 목록으로", "app-op", "back"), tile("0", "실행", "app-op", "launch")};
    struct Case {
        const char* name;
        std::string page;
        std::vector<ItemRow> rows;
        bool busy;
        std::string cancelText;
        std::string_view key;
        std::vector<Action> raised;
    };
    const std::vector<Case> cases = {
        {"PC menu", "computers", hostMenu, false, "", kEscape, {{"host-op", "pc", "back"}}},
        {"app menu", "apps", appMenu, false, "", kEscape, {{"app-op", "0", "back"}}},
        {"PC list", "computers", {tile("pc", "사무실 PC", "open-computer")}, false, "", kEscape, {{"navigate", "home", ""}}},
        {"app list", "apps", {tile("0", "원격하기", "launch-app")}, false, "", kEscape, {{"navigate", "computers", ""}}},
        {"a back tile on another page", "usb", {tile("pc", "← 목록으로", "host-op", "back")}, false, "", kEscape,
         {{"navigate", "apps", ""}}},
        {"stream starting", "stream", {}, true, "", kEscape, {}},
        {"app starting", "apps", {tile("0", "원격하기", "launch-app")}, true, "", kEscape, {}},
        {"stream starting, settings key", "stream", {}, true, "", kMenu, {}},
        {"busy with a cancel", "home", {}, true, "연결 취소", kEscape, {{"cancel", "", ""}}},
        {"busy with a cancel, settings key", "home", {}, true, "연결 취소", kMenu, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(800, 600);
        window->set_item_rows(c.rows);
        window->set_busy(c.busy);
        window->set_busy_cancel_text(c.cancelText);
        window->set_page(c.page);
        settle();
        takeActions();
        tap(c.key);
        EXPECT_EQ(takeActions(), c.raised);
    }
}

// While the busy overlay shows it holds the keys, taken at once from a
// control of the page that had them: Tab and Shift+Tab go round its cancel
// button (nowhere without one), Return and Space raise that cancel and
// nothing else. Once it goes, Tab walks the page again.
TEST_F(LauncherKeysTest, TheBusyOverlayHoldsTheKeysUntilItGoes)
{
    struct Case {
        const char* name;
        std::function<void()> show;
        std::string cancelText;
        std::vector<std::string> pageStops;
    };
    const std::vector<std::string> homeStops = {"홈페이지", "로그인", "설정"};
    const std::vector<std::string> appStops = {"로그아웃 및 사용종료", "오프라인 유지", "설정", "원격하기",
                                               "사용법 안내(브라우저)", "가상 USB 안내(브라우저)"};
    const auto apps = [&] {
        window->set_item_rows({tile("0", "원격하기", "launch-app", "Desktop")});
        signedIn("apps");
    };
    const std::vector<Case> cases = {
        {"signing in", [&] { window->set_page("home"); }, "", homeStops},
        {"auto connect", [&] { window->set_page("home"); }, "자동 접속 취소", homeStops},
        {"app starting", apps, "", appStops},
        {"app starting with a cancel", apps, "연결 취소", appStops},
    };
    const std::vector<Action> none;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(800, 600);
        c.show();
        settle();
        // A control of the page has the keys, as when Return on it started
        // the work.
        tap(kTab);
        ASSERT_EQ(focusName(), c.pageStops.front());

        window->set_busy(true);
        window->set_busy_cancel_text(c.cancelText);
        settle();
        // At once, before the window is drawn again, the page's control
        // has lost them: they show nowhere and raise nothing.
        tap(kReturn);
        tap(kSpace);
        EXPECT_EQ(takeActions(), none);
        EXPECT_EQ(focusName(), "");
        for (std::string_view key : {kTab, kTab, kTab, kBacktab, kBacktab, kBacktab, kTab}) {
            tap(key);
            EXPECT_EQ(focusName(), c.cancelText) << (key == kTab ? "Tab" : "Shift+Tab");
        }
        EXPECT_EQ(takeActions(), none);
        const std::vector<Action> raised = c.cancelText.empty() ? none : std::vector<Action> {{"cancel", "", ""}};
        for (std::string_view key : {kReturn, kSpace}) {
            tap(key);
            EXPECT_EQ(takeActions(), raised) << (key == kReturn ? "Return" : "Space");
            EXPECT_EQ(focusName(), c.cancelText);
        }

        window->set_busy(false);
        window->set_busy_cancel_text("");
        settle();
        EXPECT_EQ(walkWithRings(), c.pageStops);
        EXPECT_EQ(takeActions(), none);
    }
}

// "삭제" with the keys removes the last saved account and with it the row
// that held the keys: they go to the ID field, Tab and Escape work on. The
// window's regain-key-focus gives them to the ID field as well.
TEST_F(LauncherKeysTest, TheSheetKeepsTheKeysWhenTheirElementGoes)
{
    window->set_saved_accounts({"minsu"});
    window->set_saved_id("minsu");
    window->set_login_open(true);
    settle();
    snapshot();
    ASSERT_EQ(focusName(), "아이디");
    tap(kBacktab);
    ASSERT_EQ(focusName(), "삭제");
    tap(kReturn);
    EXPECT_EQ(takeActions(), (std::vector<Action> {{"login-clear", "minsu", ""}}));
    // The controller's answer.
    window->set_saved_accounts({});
    window->set_saved_id("");
    settle();
    EXPECT_EQ(focusName(), "아이디");
    type("kim");
    tap(kTab);
    EXPECT_EQ(focusName(), "비밀번호");
    type("pw");
    tap(kReturn);
    EXPECT_EQ(takeActions(), (std::vector<Action> {{"login-options", "false", "false"}, {"login", "kim", "pw"}}));

    // The controller's call when no shown element holds the keys.
    window->set_saved_accounts({"minsu"});
    window->set_saved_id("minsu");
    window->set_login_open(true);
    settle();
    tap(kBacktab);
    ASSERT_EQ(focusName(), "삭제");
    ASSERT_TRUE(window->window().invoke("regain-key-focus", {}).ok());
    settle();
    EXPECT_EQ(focusName(), "아이디");
    tap(kEscape);
    EXPECT_FALSE(window->login_open());
}

// "삭제" of one of two saved accounts, the second chosen by keys in the
// saved-account list: the closed list shows no deleted name but its prompt
// again, whichever of the two went.
TEST_F(LauncherKeysTest, TheClosedSavedAccountListShowsNoDeletedAccount)
{
    struct Row {
        const char* deleted;
        std::vector<std::string> left;
    };
    const Row rows[] = {{"kim", {"minsu"}}, {"minsu", {"kim"}}};
    const auto tabToTheList = [this] {
        for (int i = 0; i < 10 && focusName() != "저장된 계정"; i++) {
            tap(kTab);
        }
        return focusName() == "저장된 계정";
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.deleted);
        ASSERT_NO_FATAL_FAILURE(open(800, 600)); // a window of its own each row
        window->set_saved_accounts({"minsu", "kim"});
        window->set_login_open(true);
        settle();
        snapshot();
        ASSERT_TRUE(tabToTheList());
        // Down twice: the first account, then the second.
        tap(launcher_test::kDown);
        tap(launcher_test::kDown);
        EXPECT_EQ(takeActions(), (std::vector<Action> {{"login-saved", "minsu", ""}, {"login-saved", "kim", ""}}));
        // The controller's answers: the chosen account in the ID field, then
        // (the ID field holding the name "삭제" deletes) the list without it.
        window->set_saved_id(row.deleted);
        settle();
        tap(kTab);
        ASSERT_EQ(focusName(), "삭제");
        tap(kReturn);
        EXPECT_EQ(takeActions(), (std::vector<Action> {{"login-clear", row.deleted, ""}}));
        window->set_saved_accounts(row.left);
        window->set_saved_id("");
        settle();
        snapshot();
        const std::vector<Element> elements = kivo_ui_test::elementsOf(window->window());
        EXPECT_TRUE(kivo_ui_test::findByText(elements, row.deleted).empty()) << kivo_ui_test::labelsOf(elements);
        EXPECT_EQ(kivo_ui_test::findByText(elements, "저장된 계정").size(), 1u) << kivo_ui_test::labelsOf(elements);
        // The account left is offered from there.
        ASSERT_TRUE(tabToTheList());
        tap(launcher_test::kDown);
        EXPECT_EQ(takeActions(), (std::vector<Action> {{"login-saved", row.left.front(), ""}}));
    }
}

// A dialog over the sign-in sheet: one the user asked for shows at once and
// takes the keys; answered, it gives them back to the sheet, whose typed
// text is still there. One the user did not ask for waits for the sheet.
TEST_F(LauncherKeysTest, OnlyARequestedDialogOpensOverTheSignInSheet)
{
    window->set_login_open(true);
    settle();
    type("ab");

    window->set_dialog_title("KiVo");
    window->set_dialog_message("종료하시겠습니까?");
    window->set_dialog_cancel_text("아니오");
    window->set_dialog_requested(true);
    window->set_dialog_key("quit:1");
    settle();
    EXPECT_FALSE(kivo_ui_test::findByText(kivo_ui_test::elementsOf(window->window()), "종료하시겠습니까?").empty());
    tap(kEscape);
    EXPECT_EQ(takeActions(), (std::vector<Action> {{"dialog-cancel", "", ""}}));
    EXPECT_TRUE(window->login_open());

    // The controller presents the warning that waited: it waits on.
    window->set_dialog_title("경고");
    window->set_dialog_message("디코더를 찾지 못했습니다.");
    window->set_dialog_cancel_text("");
    window->set_dialog_requested(false);
    window->set_dialog_key("hwdecoder:2");
    settle();
    EXPECT_TRUE(kivo_ui_test::findByText(kivo_ui_test::elementsOf(window->window()), "디코더를 찾지 못했습니다.").empty());
    EXPECT_EQ(focusName(), "아이디");
    type("c");
    tap(kTab);
    type("p");
    tap(kReturn);
    EXPECT_EQ(takeActions(), (std::vector<Action> {{"login-options", "false", "false"}, {"login", "abc", "p"}}));
    EXPECT_FALSE(kivo_ui_test::findByText(kivo_ui_test::elementsOf(window->window()), "디코더를 찾지 못했습니다.").empty());
}

}
