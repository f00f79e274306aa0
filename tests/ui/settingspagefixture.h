// The settings page test's fixture: a launcher window on the offscreen
// platform showing the settings page, with helpers that find a row's
// control by its accessible label and read what the page draws.

#pragma once

#include "elementtree.h"
#include "offscreenplatform.h"
#include "frontend/settingspagemodel.h"
#include "settings/streamingpreferences.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace settings_page_test {

using kivo_launcher::KiVoWindow;
using kivo_launcher::SettingRow;
using kivo_ui::Status;

inline constexpr int kWidth = 800;
inline constexpr int kHeight = 1000;
inline constexpr int kHeaderHeight = 60;
// Column centres: 10 + (W - 35) / 4 and the same past the 15 px gap.
inline constexpr int kLeftColumnX = 10 + (kWidth - 35) / 4;
inline constexpr int kRightColumnX = 10 + (kWidth - 35) / 2 + 15 + (kWidth - 35) / 4;
// Right end of a left-column field: card edge less the body padding.
inline constexpr int kFieldRight = 10 + (kWidth - 35) / 2 - 12;

// Slint's key codes.
inline constexpr std::string_view kReturn = "\n";
inline constexpr std::string_view kEscape = "\x1b";
inline constexpr std::string_view kBackspace = "\x08";
inline constexpr std::string_view kUp = "\xEF\x9C\x80";   // U+F700
inline constexpr std::string_view kDown = "\xEF\x9C\x81"; // U+F701
inline constexpr std::string_view kEnd = "\xEF\x9C\xAB";  // U+F72B

using Rgb = std::array<int, 3>;
inline const Rgb kCard{0x1B, 0x24, 0x39};
inline const Rgb kHeadingCard{0x20, 0x2A, 0x40};
inline const Rgb kControl{0x26, 0x35, 0x53};

struct Action {
    std::string verb;
    std::string id;
    std::string value;
    bool operator==(const Action&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Action& a)
{
    return out << "(" << a.verb << ", " << a.id << ", " << a.value << ")";
}

inline SettingRow row(std::string key, std::string kind)
{
    SettingRow r;
    r.key = std::move(key);
    r.kind = std::move(kind);
    return r;
}

// The label the tests find the frame-rate drop-down by.
inline constexpr std::string_view kFpsLabel = "프레임 레이트";

inline SettingRow choiceRow(std::string key, std::vector<std::string> options, int index)
{
    SettingRow r = row(std::move(key), "choice");
    r.label = kFpsLabel;
    r.value = index >= 0 && size_t(index) < options.size() ? options[size_t(index)] : "";
    r.options = std::move(options);
    r.currentIndex = index;
    return r;
}

class SettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Status error;
        window = KiVoWindow::create(&error);
        ASSERT_TRUE(window) << error.code() << " " << error.message();
        ASSERT_TRUE(window->window().setPhysicalSize(kWidth, kHeight).ok());
        ASSERT_TRUE(window->window().show().ok());
        ASSERT_TRUE(window
                        ->on_action([this](const std::string& verb, const std::string& id, const std::string& value) {
                            actions.push_back({verb, id, value});
                        })
                        .ok());
        ASSERT_TRUE(window->set_page("settings").ok());
        settle();
    }

    void TearDown() override
    {
        if (window) {
            window->clear_hover_tooltip();
            window->set_dispatch_state(0);
            window->set_tab_target("");
            window->set_space_target("");
        }
    }

    static void settle() { advance(0); }
    static void advance(uint64_t ms)
    {
        const Status status = kivo_ui::advanceOffscreenTime(ms);
        ASSERT_TRUE(status.ok()) << status.message();
    }

    void show(const std::vector<SettingRow>& rows)
    {
        ASSERT_TRUE(window->set_setting_rows(rows).ok());
        settle();
    }

    void press(std::string_view key)
    {
        ASSERT_TRUE(window->window().dispatchKey(kivo_ui::KeyEvent::Pressed, key).ok());
        ASSERT_TRUE(window->window().dispatchKey(kivo_ui::KeyEvent::Released, key).ok());
        settle();
    }

    // A key as the controller delivers a translated gamepad key.
    void pressAs(int dispatchState, std::string_view key)
    {
        window->set_dispatch_state(dispatchState);
        ASSERT_TRUE(window->window().dispatchKey(kivo_ui::KeyEvent::Pressed, key).ok());
        if (dispatchState == 1) {
            window->set_dispatch_state(0);
        }
        ASSERT_TRUE(window->window().dispatchKey(kivo_ui::KeyEvent::Released, key).ok());
        settle();
    }

    void click(int x, int y)
    {
        ASSERT_TRUE(window->window().click(float(x), float(y)).ok());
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
        const Status status = window->window().snapshot(pixels);
        EXPECT_TRUE(status.ok()) << status.message();
        return pixels;
    }

    static Rgb pixel(const kivo_ui::Pixels& pixels, int x, int y)
    {
        const uint8_t* p = pixels.data() + (size_t(y) * pixels.width() + size_t(x)) * 4;
        return {p[0], p[1], p[2]};
    }

    static bool near(const Rgb& a, const Rgb& b, int tolerance = 2)
    {
        for (int i = 0; i < 3; i++) {
            if (std::abs(a[i] - b[i]) > tolerance) {
                return false;
            }
        }
        return true;
    }

    // The cards met going down column x: 'H' for a heading card, 'C' for a
    // setting card (borders and the page between them are skipped).
    static std::string columnCards(const kivo_ui::Pixels& pixels, int x)
    {
        std::string cards;
        char last = 0;
        for (int y = kHeaderHeight; y < int(pixels.height()); y++) {
            const Rgb colour = pixel(pixels, x, y);
            const char kind = near(colour, kHeadingCard) ? 'H' : near(colour, kCard) ? 'C' : 0;
            if (kind != 0 && kind != last) {
                cards += kind;
            }
            last = kind;
        }
        return cards;
    }

    struct Box {
        int left = 0;
        int top = 0;
        int right = 0;  // exclusive
        int bottom = 0; // exclusive
        int midX() const { return (left + right) / 2; }
        int midY() const { return (top + bottom) / 2; }
    };

    // The inside of the first card of the left column, found in its left
    // padding where no text is drawn.
    static Box firstCard(const kivo_ui::Pixels& pixels)
    {
        Box card{12, -1, 10 + (kWidth - 35) / 2 - 2, -1};
        for (int y = kHeaderHeight; y < int(pixels.height()); y++) {
            const Rgb colour = pixel(pixels, 10 + 7, y);
            const bool inside = near(colour, kCard) || near(colour, kHeadingCard);
            if (inside && card.top < 0) {
                card.top = y;
            } else if (!inside && card.top >= 0) {
                card.bottom = y;
                break;
            }
        }
        return card;
    }

    // What the editor area of the first card shows: "none", "check",
    // "choice", "text" or "action"; `control` receives the box of the widest
    // control fill.
    static std::string editorOf(const kivo_ui::Pixels& pixels, Box* control = nullptr)
    {
        const Box card = firstCard(pixels);
        if (card.top < 0 || card.bottom < 0) {
            return "no card";
        }
        const Rgb background = pixel(pixels, card.left + 4, card.top + 3);
        const int zoneLeft = kFieldRight - 180;
        Box widest;
        bool other = false;
        for (int y = card.top + 2; y < card.bottom - 2; y++) {
            int runStart = -1;
            for (int x = zoneLeft; x <= kFieldRight; x++) {
                const Rgb colour = pixel(pixels, x, y);
                const bool fill = x < kFieldRight && near(colour, kControl);
                if (!fill && !near(colour, background)) {
                    other = true;
                }
                if (fill && runStart < 0) {
                    runStart = x;
                } else if (!fill && runStart >= 0) {
                    if (x - runStart > widest.right - widest.left) {
                        widest = {runStart, y, x, y + 1};
                    } else if (x - runStart == widest.right - widest.left && runStart == widest.left) {
                        widest.bottom = y + 1;
                    }
                    runStart = -1;
                }
            }
        }
        const int width = widest.right - widest.left;
        if (control != nullptr) {
            *control = widest;
        }
        if (width >= 140) {
            return "choice";
        }
        if (width >= 30) {
            // A text row has its input left of the apply button.
            for (int y = widest.top; y < widest.bottom; y++) {
                for (int x = widest.left - 110; x < widest.left - 8; x++) {
                    if (!near(pixel(pixels, x, y), background)) {
                        return "text";
                    }
                }
            }
            return "action";
        }
        if (width > 0) {
            return "unknown fill";
        }
        return other ? "check" : "none";
    }

    // The control of the row labelled `label` (its accessible label): its
    // touch area's box, enabled or not; an empty box, with a failure naming
    // the label, when the window lists none.
    Box controlOf(std::string_view label)
    {
        const std::vector<kivo_ui_test::Element> elements = kivo_ui_test::elementsOf(window->window());
        const kivo_ui_test::Element* found = kivo_ui_test::controlByLabel(elements, label);
        EXPECT_NE(found, nullptr) << "no control labelled \"" << label
                                  << "\"; labels shown: " << kivo_ui_test::labelsOf(elements);
        if (!found) {
            return {};
        }
        return {int(found->x), int(found->y), int(found->right()), int(found->bottom())};
    }

    // The box of the first item labelled `label` (a row's title, say).
    Box labelledOf(std::string_view label)
    {
        const std::vector<kivo_ui_test::Element> elements = kivo_ui_test::elementsOf(window->window());
        const std::vector<const kivo_ui_test::Element*> found = kivo_ui_test::findByLabel(elements, label);
        EXPECT_FALSE(found.empty()) << "nothing labelled \"" << label
                                    << "\"; labels shown: " << kivo_ui_test::labelsOf(elements);
        if (found.empty()) {
            return {};
        }
        const kivo_ui_test::Element& e = *found.front();
        return {int(e.x), int(e.y), int(e.right()), int(e.bottom())};
    }

    // Clicks the entry `text` of the open drop-down list, found by its
    // label among the popup's items.
    void clickListEntry(std::string_view text)
    {
        const std::vector<kivo_ui_test::Element> entries = kivo_ui_test::popupElementsOf(window->window());
        const kivo_ui_test::Element* entry = kivo_ui_test::controlByLabel(entries, text);
        ASSERT_NE(entry, nullptr) << "no list entry labelled \"" << text
                                  << "\"; labels shown: " << kivo_ui_test::labelsOf(entries);
        click(int(entry->centreX()), int(entry->centreY()));
    }

    std::shared_ptr<KiVoWindow> window;
    std::vector<Action> actions;
};

} // namespace settings_page_test
