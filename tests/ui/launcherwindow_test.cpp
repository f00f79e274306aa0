// The launcher window through the bridge on the offscreen platform: its
// interface, the window keys, the dialog layer, the busy overlay and status
// line, and the hover tooltip on the platform's own clock.

#include "launcherpages.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using kivo_launcher::ItemRow;
using kivo_launcher::KiVoWindow;
using kivo_launcher::SettingRow;
using kivo_ui::Status;
using launcher_test::Action;
using launcher_test::kEscape;
using launcher_test::kMenu;
using launcher_test::kReturn;
using launcher_test::kTab;
using launcher_test::Rgb;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// Slint's key codes the shared fixture does not name.
constexpr std::string_view kEnd = "\xEF\x9C\xAB"; // U+F72B
constexpr std::string_view kControl = "\x11";
constexpr std::string_view kMeta = "\x17";
constexpr std::string_view kF24 = "\xEF\x9C\x9B"; // U+F71B

class LauncherWindowTest : public launcher_test::LauncherPagesTest {
protected:
    void SetUp() override { open(kWidth, kHeight); }

    // The first y in [from, to) at column x whose colour is near `colour`, or -1.
    static int findRow(const kivo_ui::Pixels& pixels, int x, int from, int to, const Rgb& colour)
    {
        for (int y = from; y < to; y++) {
            if (near(pixel(pixels, x, y), colour, 2)) {
                return y;
            }
        }
        return -1;
    }

    void openDialog(const std::string& key, const std::string& placeholder, const std::string& inputText,
                    const std::string& checkText, bool checked, const std::string& message = "본문")
    {
        window->set_dialog_title("제목");
        window->set_dialog_message(message);
        window->set_dialog_input_placeholder(placeholder);
        window->set_dialog_input_text(inputText);
        window->set_dialog_check_text(checkText);
        window->set_dialog_checked(checked);
        window->set_dialog_key(key);
        settle();
    }

    // The dialog's accept button, labelled "확인" unless the request names
    // it otherwise: the last one drawn, over the page.
    kivo_ui_test::Element acceptButton()
    {
        const size_t count = controlCount("확인");
        return control("확인", count > 0 ? count - 1 : 0);
    }

    void clickAccept()
    {
        const kivo_ui_test::Element accept = acceptButton();
        ASSERT_GT(accept.width, 0);
        click(int(accept.centreX()), int(accept.centreY()));
    }
};

const Rgb kBackground{0x10, 0x16, 0x25};
const Rgb kStatusBand{0x1B, 0x24, 0x39};
const Rgb kButtonBody{0x26, 0x35, 0x53};
const Rgb kButtonHover{0x33, 0x47, 0x6B};
const Rgb kHeader{0x15, 0x1D, 0x30};
const Rgb kBubble{0x26, 0x35, 0x53};
// #080D1A at 176/255 over the window background.
const Rgb kDimmed{10, 16, 29};

} // namespace

TEST_F(LauncherWindowTest, InterfaceIsExactlyTheContract)
{
    kivo_ui::Definition definition;
    ASSERT_TRUE(kivo_ui::loadChecked(KiVoWindow::contract(), definition).ok());
    std::set<std::string> expected;
    for (const auto& p : KiVoWindow::contract().properties) {
        expected.insert("property " + std::string(p.name));
    }
    for (std::string_view c : KiVoWindow::contract().callbacks) {
        expected.insert("callback " + std::string(c));
    }
    for (const auto& g : KiVoWindow::contract().globalProperties) {
        expected.insert("global " + std::string(g.global) + " property " + std::string(g.name));
    }
    expected.insert("global HoverTooltip function clear");
    // The controller's call when no element holds the keys (keep_key_focus).
    expected.insert("function regain-key-focus");
    // Wrapped texts call it; the bridge installs its handler in every window.
    expected.insert("global KeepAll callback text");
    const std::vector<std::string> lines = definition.interfaceLines();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

TEST_F(LauncherWindowTest, PropertiesRoundTripAndDerivedOnesAreReadOnly)
{
    struct TextCase {
        std::string_view property;
        Status (KiVoWindow::*set)(std::string_view) const;
    };
    const TextCase texts[] = {
        {"page", &KiVoWindow::set_page},
        {"user-name", &KiVoWindow::set_user_name},
        {"account-name", &KiVoWindow::set_account_name},
        {"start-hint", &KiVoWindow::set_start_hint},
        {"status-text", &KiVoWindow::set_status_text},
        {"busy-cancel-text", &KiVoWindow::set_busy_cancel_text},
        {"version-text", &KiVoWindow::set_version_text},
        {"saved-id", &KiVoWindow::set_saved_id},
        {"saved-password", &KiVoWindow::set_saved_password},
        {"dialog-title", &KiVoWindow::set_dialog_title},
        {"dialog-message", &KiVoWindow::set_dialog_message},
        {"dialog-accept-text", &KiVoWindow::set_dialog_accept_text},
        {"dialog-cancel-text", &KiVoWindow::set_dialog_cancel_text},
        {"dialog-check-text", &KiVoWindow::set_dialog_check_text},
        {"dialog-input-placeholder", &KiVoWindow::set_dialog_input_placeholder},
        {"dialog-input-text", &KiVoWindow::set_dialog_input_text},
        {"dialog-help-text", &KiVoWindow::set_dialog_help_text},
        {"dialog-key", &KiVoWindow::set_dialog_key},
    };
    for (const TextCase& c : texts) {
        const std::string text = "값 " + std::string(c.property);
        EXPECT_TRUE(((*window).*c.set)(text).ok()) << c.property;
        EXPECT_EQ(window->text(c.property), text) << c.property;
    }

    struct FlagCase {
        std::string_view property;
        Status (KiVoWindow::*set)(bool) const;
    };
    const FlagCase flags[] = {
        {"logged-in", &KiVoWindow::set_logged_in},   {"busy", &KiVoWindow::set_busy},
        {"remember-id", &KiVoWindow::set_remember_id}, {"remember-password", &KiVoWindow::set_remember_password},
        {"dialog-checked", &KiVoWindow::set_dialog_checked}, {"notice-closed", &KiVoWindow::set_notice_closed},
        {"dialog-requested", &KiVoWindow::set_dialog_requested},
    };
    for (const FlagCase& c : flags) {
        EXPECT_TRUE(((*window).*c.set)(true).ok()) << c.property;
        EXPECT_EQ(window->flag(c.property), true) << c.property;
    }
    EXPECT_TRUE(window->set_notice_index(3).ok());
    EXPECT_EQ(window->notice_index(), 3);

    // Outputs of the window's own bindings refuse writes.
    for (std::string_view derived : {"tall-header", "notice-visible", "current-notice-index"}) {
        EXPECT_EQ(window->window().set(derived, kivo_ui::Value::boolean(true)).code(), KIVO_UI_ACCESS_DENIED)
            << derived;
    }
}

TEST_F(LauncherWindowTest, DerivedPropertiesFollowTheirInputs)
{
    struct Case {
        bool loggedIn;
        const char* page;
        bool tall;
    };
    const Case cases[] = {
        {false, "home", false}, {true, "home", true},      {true, "apps", true},
        {false, "apps", false}, {true, "settings", false}, {true, "computers", false},
    };
    for (const Case& c : cases) {
        window->set_logged_in(c.loggedIn);
        window->set_page(c.page);
        EXPECT_EQ(window->tall_header(), c.tall) << c.page << " signed in " << c.loggedIn;
    }

    EXPECT_FALSE(window->notice_visible());
    EXPECT_EQ(window->current_notice_index(), 0);
    window->set_notice_rows({ItemRow{"0", "첫째", "", "", "notice", true}, ItemRow{"1", "둘째", "", "", "notice", true}});
    EXPECT_TRUE(window->notice_visible());
    window->set_notice_index(7);
    EXPECT_EQ(window->current_notice_index(), 1);
    window->set_notice_closed(true);
    EXPECT_FALSE(window->notice_visible());

    // The split defaults to half of the settings rows, rounded up.
    std::vector<SettingRow> rows(5);
    window->set_setting_rows(rows);
    EXPECT_EQ(window->setting_split(), 3);
    window->set_setting_split(1);
    EXPECT_EQ(window->setting_split(), 1);
}

TEST_F(LauncherWindowTest, RowsTravelUnchangedThroughTheModels)
{
    const std::vector<ItemRow> items{
        {"host-1", "가상 키보드 마우스로\n원격하기", "실행 중", "Desktop", "launch-app", true, true, true},
        {"", "", "", "", "", false, false, false},
    };
    ASSERT_TRUE(window->set_item_rows(items).ok());
    ASSERT_EQ(window->item_rows().rowCount(), 2u);
    EXPECT_EQ(ItemRow::fromValue(*window->item_rows().row(0)), items[0]);
    EXPECT_EQ(ItemRow::fromValue(*window->item_rows().row(1)), ItemRow{});

    SettingRow setting{"fps", "프레임 (FPS)", "", "설명", 10000, "choice", "60", false, true, {"20", "30", "60"}, 2};
    ASSERT_TRUE(window->set_setting_rows({setting}).ok());
    EXPECT_EQ(SettingRow::fromValue(*window->setting_rows().row(0)), setting);

    ASSERT_TRUE(window->set_saved_accounts({"alice", "밥"}).ok());
    EXPECT_EQ(window->saved_accounts().row(1)->toString(), "밥");

    // The window reads the same models the class holds.
    kivo_ui::Value model;
    ASSERT_TRUE(window->window().get("item-rows", model).ok());
    EXPECT_TRUE(model.toModel()->sameAs(window->item_rows()));
}

TEST_F(LauncherWindowTest, EscapeStepsBackOrCancels)
{
    struct Case {
        const char* page;
        Action withoutCancel;
    };
    const Case cases[] = {
        {"home", {"exit", "", ""}},
        {"settings", {"settings-back", "", ""}},
        {"apps", {"navigate", "computers", ""}},
        {"usb", {"navigate", "apps", ""}},
        {"computers", {"navigate", "home", ""}},
        {"gamepad", {"navigate", "home", ""}},
        {"stream", {"navigate", "home", ""}},
        {"no-such-page", {"navigate", "home", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        window->set_page(c.page);
        window->set_busy_cancel_text("");
        settle();
        tap(kEscape);
        EXPECT_EQ(takeActions(), std::vector<Action>{c.withoutCancel});

        // A cancel button on the busy overlay: Escape cancels, whatever the page.
        window->set_busy(true);
        window->set_busy_cancel_text("연결 취소");
        settle();
        tap(kEscape);
        EXPECT_EQ(takeActions(), (std::vector<Action>{{"cancel", "", ""}}));
        window->set_busy(false);
    }
}

TEST_F(LauncherWindowTest, SettingsShortcuts)
{
    const Action settings{"navigate", "settings", ""};
    tap(kMenu);
    EXPECT_EQ(takeActions(), std::vector<Action>{settings});
    tap(kF24);
    EXPECT_EQ(takeActions(), std::vector<Action>{settings});

    for (std::string_view modifier : {kControl, kMeta}) {
        press(modifier);
        tap(",");
        release(modifier);
        EXPECT_EQ(takeActions(), std::vector<Action>{settings});
    }
    tap(",");
    EXPECT_TRUE(takeActions().empty());

    // While a dialog is open the window's keys stand aside.
    openDialog("message:1", "", "", "", false);
    tap(kMenu);
    tap(kF24);
    EXPECT_TRUE(takeActions().empty());
    tap(kEscape);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"dialog-cancel", "", ""}}));
}

TEST_F(LauncherWindowTest, SettingsButtonOpensTheSettings)
{
    clickControl("설정");
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"navigate", "settings", ""}}));
}

TEST_F(LauncherWindowTest, DialogConfirmCarriesInputAndCheckOnlyWhenShown)
{
    struct Case {
        bool input;
        bool check;
        Action expected;
    };
    const Case cases[] = {
        {false, false, {"dialog-confirm", "", "false"}},
        {true, false, {"dialog-confirm", "192.168.0.10", "false"}},
        {false, true, {"dialog-confirm", "", "true"}},
        {true, true, {"dialog-confirm", "192.168.0.10", "true"}},
    };
    int counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("input ") + (c.input ? "yes" : "no") + ", check " + (c.check ? "yes" : "no"));
        // Every request starts from an input text and a ticked box; only what
        // the dialog shows travels with the confirmation.
        openDialog("add-host:" + std::to_string(++counter), c.input ? "IP 주소 또는 호스트 이름" : "", "192.168.0.10",
                   c.check ? "다시 묻지 않기" : "", true);
        tap(kReturn);
        EXPECT_EQ(takeActions(), std::vector<Action>{c.expected});
    }
}

TEST_F(LauncherWindowTest, HeldReturnConfirmsOnce)
{
    openDialog("message:1", "", "", "", false);
    press(kReturn);
    press(kReturn, true);
    press(kReturn, true);
    press(kReturn, true);
    release(kReturn);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"dialog-confirm", "", "false"}}));
}

TEST_F(LauncherWindowTest, NewRequestResetsInputAndCheckBox)
{
    openDialog("rename:1", "새 이름", "old", "기억하기", false);
    tap(kEnd);
    tap("x");
    tap("y");
    // Tab to the check box and tick it (Return there would flip it back).
    tap(kTab);
    tap(" ");
    clickAccept();
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"dialog-confirm", "oldxy", "true"}}));

    // The next request brings its own starting values.
    openDialog("rename:2", "새 이름", "fresh", "기억하기", false);
    tap(kReturn);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"dialog-confirm", "fresh", "false"}}));

    // Closing gives the keys back to the window.
    window->set_dialog_key("");
    settle();
    window->set_page("settings");
    settle();
    tap(kEscape);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"settings-back", "", ""}}));
}

TEST_F(LauncherWindowTest, DialogButtonsRaiseTheirVerbs)
{
    window->set_dialog_help_text("도움말");
    window->set_dialog_cancel_text("취소");
    window->set_dialog_accept_text("");
    openDialog("pair:1", "", "", "", false);

    // The button row sits at the card's bottom right: the primary accept
    // button, with the cancel and then the help button to its left, 8 px
    // apart (each found by its label).
    const kivo_ui_test::Element accept = acceptButton();
    const kivo_ui_test::Element cancel = control("취소");
    const kivo_ui_test::Element help = control("도움말");
    EXPECT_NEAR(accept.x - cancel.right(), 8, 1);
    EXPECT_NEAR(cancel.x - help.right(), 8, 1);
    EXPECT_EQ(accept.y, cancel.y);
    EXPECT_EQ(accept.y, help.y);
    clickAccept();
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"dialog-confirm", "", "false"}}));

    clickControl("취소");
    clickControl("도움말");
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"dialog-cancel", "", ""}, {"dialog-help", "", ""}}));
}

TEST_F(LauncherWindowTest, NewRequestScrollsTheMessageToTheTop)
{
    std::string longMessage;
    for (int i = 1; i <= 40; i++) {
        longMessage += "줄 " + std::to_string(i) + " 이 안내문은 길어서 스크롤해야 합니다.\n";
    }
    openDialog("notice:1", "", "", "", false, longMessage);
    kivo_ui::Pixels top = snapshot();

    // Scroll the message with the wheel over the middle of the card.
    ASSERT_TRUE(window->window()
                    .dispatchPointer(KIVO_UI_POINTER_SCROLLED, kWidth / 2, kHeight / 2, KIVO_UI_BUTTON_NONE, 0, -200)
                    .ok());
    advance(500);
    kivo_ui::Pixels scrolled = snapshot();
    auto differs = [](const kivo_ui::Pixels& a, const kivo_ui::Pixels& b) {
        size_t size = size_t(a.width()) * a.height() * 4;
        return std::memcmp(a.data(), b.data(), size) != 0;
    };
    ASSERT_TRUE(differs(top, scrolled)) << "the wheel did not scroll the message";

    // Same message, next request: back at the first line.
    window->set_dialog_key("notice:2");
    advance(500);
    EXPECT_FALSE(differs(top, snapshot()));
}

TEST_F(LauncherWindowTest, BusyOverlayAndStatusLine)
{
    struct Case {
        bool busy;
        const char* status;
        const char* cancel;
        bool band;
        bool dimmed;
        bool cancelButton;
    };
    const Case cases[] = {
        {false, "", "", false, false, false},
        {false, "연결되었습니다", "", true, false, false},
        {false, "연결되었습니다", "연결 취소", true, false, false},
        {true, "", "", false, true, false},
        {true, "연결 중입니다...", "", false, true, false},
        {true, "연결 중입니다...", "연결 취소", false, true, true},
    };
    // A page without a backdrop of its own, so the window's background shows
    // wherever the overlay and the band are not.
    window->set_page("gamepad");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("busy ") + (c.busy ? "yes" : "no") + " status '" + c.status + "' cancel '" +
                     c.cancel + "'");
        window->set_busy(c.busy);
        window->set_status_text(c.status);
        window->set_busy_cancel_text(c.cancel);
        settle();
        kivo_ui::Pixels pixels = snapshot();
        EXPECT_EQ(near(pixel(pixels, 5, kHeight - 3), kStatusBand), c.band);
        EXPECT_EQ(near(pixel(pixels, 5, kHeight / 2), kDimmed), c.dimmed);
        if (!c.dimmed) {
            EXPECT_TRUE(near(pixel(pixels, 5, kHeight / 2), kBackground));
        }
        const int buttonY = findRow(pixels, kWidth / 2, kHeight / 2, kHeight, kButtonBody);
        EXPECT_EQ(buttonY >= 0, c.cancelButton) << "a button drawn below the middle";
        if (*c.cancel != 0) {
            EXPECT_EQ(controlCount(c.cancel), c.cancelButton ? 1u : 0u);
        }

        if (c.cancelButton) {
            // The cancel button raises "cancel"; the dimmed rest swallows clicks.
            const kivo_ui_test::Element cancel = control(c.cancel);
            ASSERT_TRUE(window->window().click(float(cancel.centreX()), float(cancel.centreY())).ok());
            ASSERT_TRUE(window->window().click(20, 20).ok());
            settle();
            EXPECT_EQ(takeActions(), (std::vector<Action>{{"cancel", "", ""}}));
        }
    }
    // Nothing beneath the overlay reacted to the clicks.
    EXPECT_TRUE(takeActions().empty());
}

TEST_F(LauncherWindowTest, TooltipShowsAfterASecondAndGoesAfterItsDuration)
{
    // Over the settings button.
    const kivo_ui_test::Element gear = control("설정");
    const float x = float(gear.centreX());
    const float y = float(gear.centreY());
    ASSERT_TRUE(window->window().moveTo(x, y).ok());
    advance(999);
    EXPECT_EQ(window->hover_tooltip().text, "");
    advance(1);
    kivo_launcher::HoverTooltipState tip = window->hover_tooltip();
    EXPECT_EQ(tip.text, "설정 (Ctrl+,)");
    EXPECT_EQ(tip.key, "설정 (Ctrl+,)");
    EXPECT_DOUBLE_EQ(tip.x, x);
    EXPECT_DOUBLE_EQ(tip.y, y);
    EXPECT_EQ(tip.durationMs, 3000);
    // The bubble hangs 10 px below the pointer, pulled in from the right edge.
    kivo_ui::Pixels shown = snapshot();
    EXPECT_TRUE(near(pixel(shown, kWidth - 8, int(y) + 14), kBubble));
    EXPECT_TRUE(near(pixel(shown, kWidth - 3, int(y) + 14), kButtonHover) ||
                near(pixel(shown, kWidth - 3, int(y) + 14), kHeader));

    advance(2999);
    EXPECT_EQ(window->hover_tooltip().text, "설정 (Ctrl+,)");
    advance(1);
    EXPECT_EQ(window->hover_tooltip().text, "");
    EXPECT_FALSE(near(pixel(snapshot(), kWidth - 8, int(y) + 14), kBubble));

    // Resting on: no second showing until the pointer leaves and returns.
    advance(5000);
    EXPECT_EQ(window->hover_tooltip().text, "");
    ASSERT_TRUE(window->window().moveTo(100, 300).ok());
    advance(10);
    ASSERT_TRUE(window->window().moveTo(x, y).ok());
    advance(900);
    EXPECT_EQ(window->hover_tooltip().text, "");
    advance(100);
    EXPECT_EQ(window->hover_tooltip().text, "설정 (Ctrl+,)");

    // Leaving withdraws it at once.
    ASSERT_TRUE(window->window().moveTo(100, 300).ok());
    advance(1);
    EXPECT_EQ(window->hover_tooltip().text, "");
}

TEST_F(LauncherWindowTest, TooltipFlipsAboveAndStaysInsideNearTheEdges)
{
    ASSERT_TRUE(window->window().setGlobal("HoverTooltip", "duration", kivo_ui::Value::number(5000)).ok());
    ASSERT_TRUE(window->window().setGlobal("HoverTooltip", "x", kivo_ui::Value::number(kWidth - 2)).ok());
    ASSERT_TRUE(window->window().setGlobal("HoverTooltip", "y", kivo_ui::Value::number(kHeight - 2)).ok());
    ASSERT_TRUE(window->window().setGlobal("HoverTooltip", "text", kivo_ui::Value::string("모서리")).ok());
    settle();
    kivo_ui::Pixels pixels = snapshot();
    // Above the pointer (6 px gap), 4 px in from the right edge.
    EXPECT_TRUE(near(pixel(pixels, kWidth - 7, kHeight - 2 - 6 - 3), kBubble));
    EXPECT_FALSE(near(pixel(pixels, kWidth - 2, kHeight - 2 - 6 - 3), kBubble));
    EXPECT_FALSE(near(pixel(pixels, kWidth - 7, kHeight - 4), kBubble));
}

TEST_F(LauncherWindowTest, TooltipNeverOverADialogOrTheSignInSheet)
{
    auto publish = [this] {
        window->window().setGlobal("HoverTooltip", "duration", kivo_ui::Value::number(5000));
        window->window().setGlobal("HoverTooltip", "x", kivo_ui::Value::number(100));
        window->window().setGlobal("HoverTooltip", "y", kivo_ui::Value::number(100));
        window->window().setGlobal("HoverTooltip", "key", kivo_ui::Value::string("k"));
        window->window().setGlobal("HoverTooltip", "text", kivo_ui::Value::string("설명"));
        settle();
    };
    publish();
    EXPECT_TRUE(near(pixel(snapshot(), 104, 113), kBubble));

    // A dialog, a page change, a sign-in change or the sign-in sheet drop
    // the request; while a dialog or the sheet is up none is drawn.
    openDialog("message:1", "", "", "", false);
    EXPECT_EQ(window->hover_tooltip().text, "");
    publish();
    EXPECT_FALSE(near(pixel(snapshot(), 104, 113), kBubble));
    window->set_dialog_key("");
    settle();
    EXPECT_EQ(window->hover_tooltip().text, "");

    publish();
    window->set_login_open(true);
    settle();
    EXPECT_EQ(window->hover_tooltip().text, "");
    publish();
    EXPECT_FALSE(near(pixel(snapshot(), 104, 113), kBubble));
    window->set_login_open(false);
    settle();

    publish();
    window->set_page("computers");
    settle();
    EXPECT_EQ(window->hover_tooltip().text, "");
    publish();
    window->set_logged_in(true);
    settle();
    EXPECT_EQ(window->hover_tooltip().text, "");
}

// A tile that took the keys goes away when its list is replaced (an
// operations menu opened or left); the window's keys then reach nothing
// until keep_key_focus gives them back. Keys that a shown element holds stay
// where they are.
TEST_F(LauncherWindowTest, KeepKeyFocusGivesKeysBackOnlyWhenTheirElementIsGone)
{
    window->set_page("computers");
    window->set_item_rows({ItemRow{"pc", "사무실 PC", "온라인", "pc", "open-computer", true}});
    settle();
    const kivo_ui_test::Element tile = control("사무실 PC");
    ASSERT_GT(tile.width, 0);
    click(int(tile.centreX()), int(tile.centreY()));
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"open-computer", "pc", "pc"}}));

    // Still there: the tile keeps the keys, and Escape reaches the window.
    ASSERT_TRUE(window->keep_key_focus().ok());
    tap(kEscape);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"navigate", "home", ""}}));

    window->set_item_rows({ItemRow{"pc", "← 목록으로", "사무실 PC", "back", "host-op", true}});
    settle();
    tap(kEscape);
    EXPECT_EQ(takeActions(), std::vector<Action>{}) << "the keys went with the tile";
    ASSERT_TRUE(window->keep_key_focus().ok());
    tap(kEscape);
    // The PC's menu is open: Escape closes it, as its back tile does.
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"host-op", "pc", "back"}}));
}

TEST_F(LauncherWindowTest, SignInChangesCloseTheSheetAndClearKeepOffline)
{
    window->set_login_open(true);
    window->set_logged_in(true);
    settle();
    EXPECT_FALSE(window->login_open());
    window->set_keep_offline(true);
    window->set_logged_in(false);
    settle();
    EXPECT_FALSE(window->keep_offline());
}
