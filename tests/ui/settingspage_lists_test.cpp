// The settings page's drop-down lists: what a gamepad's moves inside an
// open list hold back until Space closes it, a list without a selection,
// and a click outside that closes it.

#include "settingspagefixture.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using namespace settings_page_test;

TEST_F(SettingsPageTest, GamepadChoiceIsHeldUntilSpaceClosesTheList)
{
    struct Step {
        int dispatch; // GamepadCombo state while the key is delivered
        std::string_view key;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Action> sent;
        // What Up on the closed box then sends: shows where the box stands.
        const char* afterUp;
    };
    const Case cases[] = {
        {"Shift+Tab twice, Space", {{1, kUp}, {1, kUp}, {2, kReturn}}, {{"setting", "fps", "20"}}, "20"},
        {"Shift+Tab, Tab, Space", {{1, kUp}, {1, kDown}, {2, kReturn}}, {}, "30"},
        {"Shift+Tab, Escape", {{1, kUp}, {0, kEscape}}, {}, "30"},
        {"Shift+Tab, keyboard Return", {{1, kUp}, {0, kReturn}}, {}, "30"},
        {"Space without a move", {{2, kReturn}}, {}, "30"},
        {"keyboard Up, Return", {{0, kUp}, {0, kReturn}}, {{"setting", "fps", "30"}}, "20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        show({});
        show({choiceRow("fps", {"20", "30", "60"}, 2)});
        const Box box = controlOf(kFpsLabel);
        click(box.midX(), box.midY());
        EXPECT_EQ(window->tab_target(), "fps");
        EXPECT_EQ(window->space_target(), "fps");
        for (const Step& step : c.steps) {
            pressAs(step.dispatch, step.key);
        }
        EXPECT_EQ(takeActions(), c.sent);
        EXPECT_EQ(window->dispatch_state(), 0);
        EXPECT_EQ(window->tab_target(), "");
        EXPECT_EQ(window->space_target(), "fps");

        press(kUp);
        EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "fps", c.afterUp}}));
    }
}

TEST_F(SettingsPageTest, ClosingOneListLeavesAnotherKeyAlone)
{
    show({choiceRow("fps", {"20", "30", "60"}, 2)});
    const Box box = controlOf(kFpsLabel);
    click(box.midX(), box.midY());
    ASSERT_EQ(window->tab_target(), "fps");
    window->set_tab_target("audioConfig");
    press(kEscape);
    EXPECT_EQ(window->tab_target(), "audioConfig");
}

TEST_F(SettingsPageTest, ChoiceWithoutSelectionShowsAnEmptyBox)
{
    // Light text pixels inside the drop-down's fill.
    auto textInk = [this](const SettingRow& r) {
        show({r});
        const kivo_ui::Pixels pixels = snapshot();
        EXPECT_EQ(editorOf(pixels), "choice");
        const Box box = controlOf(kFpsLabel);
        int ink = 0;
        for (int y = box.top - 12; y < box.bottom + 12; y++) {
            for (int x = box.left; x < box.right - 30; x++) {
                ink += near(pixel(pixels, x, y), Rgb{0xF2, 0xF5, 0xFD}, 60) ? 1 : 0;
            }
        }
        return ink;
    };
    EXPECT_GT(textInk(choiceRow("fps", {"20", "30", "60"}, 0)), 10);
    EXPECT_EQ(textInk(choiceRow("fps", {"20", "30", "60"}, -1)), 0);
    EXPECT_EQ(textInk(choiceRow("fps", {"20", "30", "60"}, 3)), 0);
    EXPECT_EQ(textInk(choiceRow("fps", {}, 0)), 0);
}

TEST_F(SettingsPageTest, ClickOutsideClosesTheListAndPutsTheRowsChoiceBack)
{
    show({choiceRow("fps", {"20", "30", "60"}, 2)});
    const Box box = controlOf(kFpsLabel);
    click(box.midX(), box.midY());
    ASSERT_EQ(window->tab_target(), "fps");
    pressAs(1, kUp);
    click(kLeftColumnX, kHeight - 20);
    EXPECT_EQ(window->tab_target(), "");
    EXPECT_TRUE(takeActions().empty());
    // Reopened, Up from the row's "60" gives "30" (sent as Return closes
    // the list).
    click(box.midX(), box.midY());
    ASSERT_EQ(window->tab_target(), "fps");
    press(kUp);
    press(kReturn);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "fps", "30"}}));
}

} // namespace
