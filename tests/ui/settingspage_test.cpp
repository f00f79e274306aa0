// The settings page of the launcher window on the offscreen platform: the
// two columns, the editor each row kind gets and what it sends, disabled
// rows, the gamepad's pending drop-down choice, the card tooltips and the
// rows the controller installs.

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

namespace {

using kivo_launcher::KiVoWindow;
using kivo_launcher::SettingRow;
using kivo_ui::Status;

constexpr int kWidth = 800;
constexpr int kHeight = 1000;
constexpr int kHeaderHeight = 60;
// Column centres: 10 + (W - 35) / 4 and the same past the 15 px gap.
constexpr int kLeftColumnX = 10 + (kWidth - 35) / 4;
constexpr int kRightColumnX = 10 + (kWidth - 35) / 2 + 15 + (kWidth - 35) / 4;
// Right end of a left-column field: card edge less the body padding.
constexpr int kFieldRight = 10 + (kWidth - 35) / 2 - 12;

// Slint's key codes.
constexpr std::string_view kReturn = "\n";
constexpr std::string_view kEscape = "\x1b";
constexpr std::string_view kBackspace = "\x08";
constexpr std::string_view kUp = "\xEF\x9C\x80";   // U+F700
constexpr std::string_view kDown = "\xEF\x9C\x81"; // U+F701
constexpr std::string_view kEnd = "\xEF\x9C\xAB";  // U+F72B

using Rgb = std::array<int, 3>;
const Rgb kCard{0x1B, 0x24, 0x39};
const Rgb kHeadingCard{0x20, 0x2A, 0x40};
const Rgb kControl{0x26, 0x35, 0x53};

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

SettingRow row(std::string key, std::string kind)
{
    SettingRow r;
    r.key = std::move(key);
    r.kind = std::move(kind);
    return r;
}

// The label the tests find the frame-rate drop-down by.
constexpr std::string_view kFpsLabel = "프레임 레이트";

SettingRow choiceRow(std::string key, std::vector<std::string> options, int index)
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

// Rows whose kinds spell a pattern that no shift of it repeats.
std::vector<SettingRow> patternRows(int count)
{
    std::vector<SettingRow> rows;
    for (int i = 0; i < count; i++) {
        rows.push_back(row("k" + std::to_string(i), i % 3 == 0 || i % 5 == 1 ? "heading" : "info"));
    }
    return rows;
}

std::string cardsOf(const std::vector<SettingRow>& rows, int from, int to)
{
    std::string cards;
    for (int i = from; i < to; i++) {
        cards += rows[size_t(i)].kind == "heading" ? 'H' : 'C';
    }
    return cards;
}

TEST_F(SettingsPageTest, RowsSplitIntoTheTwoColumns)
{
    struct Case {
        int rows;
        std::optional<int> split; // none: the window's default
        int left;                 // rows in the left column
        int right;
    };
    const Case cases[] = {
        {0, {}, 0, 0},  {1, {}, 1, 0},   {5, {}, 3, 2},  {38, 20, 20, 18},
        {5, 9, 5, 0},   {5, 5, 5, 0},    {5, 0, 0, 5},   {5, -2, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " split " + (c.split ? std::to_string(*c.split) : "default"));
        Status error;
        window = KiVoWindow::create(&error);
        ASSERT_TRUE(window) << error.message();
        ASSERT_TRUE(window->window().setPhysicalSize(kWidth, kHeight).ok());
        ASSERT_TRUE(window->window().show().ok());
        window->set_page("settings");
        const std::vector<SettingRow> rows = patternRows(c.rows);
        show(rows);
        if (c.split) {
            window->set_setting_split(*c.split);
            settle();
        } else {
            EXPECT_EQ(window->setting_split(), (c.rows + 1) / 2);
        }
        const kivo_ui::Pixels pixels = snapshot();
        EXPECT_EQ(columnCards(pixels, kLeftColumnX), cardsOf(rows, 0, c.left));
        EXPECT_EQ(columnCards(pixels, kRightColumnX), cardsOf(rows, c.rows - c.right, c.rows));
    }
}

TEST_F(SettingsPageTest, PageExistsOnlyOnTheSettingsPage)
{
    show(patternRows(4));
    EXPECT_EQ(columnCards(snapshot(), kLeftColumnX), "HH");
    window->set_page("home");
    settle();
    EXPECT_EQ(columnCards(snapshot(), kLeftColumnX), "");
}

TEST_F(SettingsPageTest, KindSelectsTheEditorExactly)
{
    struct Case {
        const char* kind;
        const char* editor;
    };
    const Case cases[] = {
        {"bool", "check"},   {"check", "check"},   {"choice", "choice"}, {"select", "choice"},
        {"int", "text"},     {"text", "text"},     {"number", "text"},   {"action", "action"},
        {"button", "action"}, {"info", "none"},    {"", "none"},         {"heading", "none"},
        {"Bool", "none"},    {"CHOICE", "none"},   {"checkbox", "none"}, {"texts", "none"},
        {"Button", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("kind \"") + c.kind + "\"");
        SettingRow r = row("key", c.kind);
        r.options = {"a", "b"};
        r.currentIndex = 0;
        r.value = "a";
        show({r});
        EXPECT_EQ(editorOf(snapshot()), c.editor);
    }
}

TEST_F(SettingsPageTest, EachEditorSendsItsValue)
{
    // Each editor is found by the label of its row (its accessible label).
    const auto control = [this](std::string_view label) {
        const std::vector<kivo_ui_test::Element> elements = kivo_ui_test::elementsOf(window->window());
        const kivo_ui_test::Element* found = kivo_ui_test::controlByLabel(elements, label);
        EXPECT_NE(found, nullptr) << label;
        return found ? *found : kivo_ui_test::Element{};
    };
    const auto clickOn = [this](const kivo_ui_test::Element& e) { click(int(e.centreX()), int(e.centreY())); };

    // Check box: its new state, as many times as it is toggled.
    for (const bool checked : {false, true}) {
        SettingRow r = row("swapMouseButtons", "bool");
        r.label = "마우스 버튼 바꾸기";
        r.checked = checked;
        show({r});
        const kivo_ui_test::Element box = control(r.label);
        clickOn(box);
        clickOn(box);
        const std::string first = checked ? "false" : "true";
        const std::string second = checked ? "true" : "false";
        EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "swapMouseButtons", first},
                                                      {"setting", "swapMouseButtons", second}}));
    }

    // Drop-down: the text of the entry clicked, not its index; the entry
    // already chosen is sent again.
    SettingRow fps = choiceRow("fps", {"20", "30", "60"}, 0);
    fps.label = "프레임 레이트";
    show({fps});
    const kivo_ui_test::Element dropDown = control(fps.label);
    for (const char* entry : {"60", "20"}) {
        clickOn(dropDown);
        clickListEntry(entry);
        EXPECT_TRUE(kivo_ui_test::popupElementsOf(window->window()).empty()) << "the list closes on a choice";
    }
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "fps", "60"}, {"setting", "fps", "20"}}));

    // Text: nothing while typing; Return and the apply button send the text
    // as it stands.
    SettingRow text = row("customResolution", "text");
    text.label = "사용자 지정 해상도";
    text.value = "1920x1080";
    show({text});
    const std::vector<kivo_ui_test::Element> textElements = kivo_ui_test::elementsOf(window->window());
    const std::vector<const kivo_ui_test::Element*> fields = kivo_ui_test::findByLabel(textElements, text.label);
    ASSERT_FALSE(fields.empty());
    const kivo_ui_test::Element field = *fields.back(); // the input, after the row's title
    const kivo_ui_test::Element apply = control("적용");
    clickOn(apply);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "customResolution", "1920x1080"}}));
    clickOn(field);
    press(kEnd);
    for (int i = 0; i < 9; i++) {
        press(kBackspace);
    }
    for (const char c : std::string("2560x1440")) {
        press(std::string(1, c));
    }
    EXPECT_TRUE(takeActions().empty());
    press(kReturn);
    clickOn(apply);
    clickOn(field);
    press(kEnd);
    for (int i = 0; i < 9; i++) {
        press(kBackspace);
    }
    clickOn(apply);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "customResolution", "2560x1440"},
                                                  {"setting", "customResolution", "2560x1440"},
                                                  {"setting", "customResolution", ""}}));

    // Push button: the empty value.
    show({row("openFolder", "action")});
    clickOn(control("열기"));
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "openFolder", ""}}));

    // Rows without an editor send nothing wherever they are clicked.
    show({row("", "info"), row("", "heading")});
    for (int x = 20; x < kFieldRight; x += 40) {
        click(x, kHeaderHeight + 30);
    }
    EXPECT_TRUE(takeActions().empty());
}

TEST_F(SettingsPageTest, RightColumnCardsRaiseTheSameAction)
{
    SettingRow left = row("left", "action");
    left.value = "왼쪽";
    SettingRow right = row("right", "action");
    right.value = "오른쪽";
    show({left, right});
    window->set_setting_split(1);
    settle();
    const Box leftButton = controlOf("왼쪽");
    const Box rightButton = controlOf("오른쪽");
    EXPECT_GT(rightButton.left, kWidth / 2) << "the second row is in the right column";
    click(leftButton.midX(), leftButton.midY());
    click(rightButton.midX(), rightButton.midY());
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "left", ""}, {"setting", "right", ""}}));
}

TEST_F(SettingsPageTest, DisabledRowsSendNothing)
{
    SettingRow check = row("enableYUV444", "bool");
    check.label = "YUV 4:4:4";
    SettingRow choice = choiceRow("fps", {"20", "30", "60"}, 1);
    SettingRow text = row("customResolution", "text");
    text.label = "사용자 지정 해상도";
    text.value = "1920x1080";
    SettingRow button = row("openFolder", "action");
    button.value = "열기";

    // Each control is found by its label (a text row's by its apply button)
    // while the row is disabled.
    check.enabled = choice.enabled = text.enabled = button.enabled = false;
    const std::vector<SettingRow> disabled = {check, choice, text, button};
    const std::vector<std::string_view> labels = {check.label, choice.label, "적용", "열기"};
    std::vector<Box> places;
    for (size_t i = 0; i < disabled.size(); i++) {
        SCOPED_TRACE(disabled[i].kind);
        show({disabled[i]});
        places.push_back(controlOf(labels[i]));
        ASSERT_LT(places[i].left, places[i].right);
        click(places[i].midX(), places[i].midY());
        press(" ");
        press(kReturn);
        press(kDown);
        EXPECT_TRUE(takeActions().empty());
        EXPECT_EQ(window->tab_target(), "");
        EXPECT_EQ(window->space_target(), "");
    }
    // The text input takes no typing either: enabling the row again shows
    // the stored text, and apply sends it unchanged.
    text.enabled = true;
    show({text});
    const Box apply = controlOf("적용");
    click(apply.midX(), apply.midY());
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "customResolution", "1920x1080"}}));
}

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
    // Reopened, Up from the row's "60" gives "30".
    click(box.midX(), box.midY());
    ASSERT_EQ(window->tab_target(), "fps");
    press(kUp);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "fps", "30"}}));
}

TEST_F(SettingsPageTest, LongLabelsWrapBesideControlsOfFixedWidth)
{
    std::string longLabel;
    for (int i = 0; i < 20; i++) {
        longLabel += "아주 긴 설정 이름 ";
    }
    for (const char* kind : {"choice", "text", "action"}) {
        SCOPED_TRACE(kind);
        SettingRow r = row("key", kind);
        r.options = {"a"};
        r.currentIndex = 0;
        show({r});
        Box shortControl;
        editorOf(snapshot(), &shortControl);
        const Box shortCard = firstCard(snapshot());
        r.label = longLabel;
        show({r});
        Box longControl;
        editorOf(snapshot(), &longControl);
        EXPECT_EQ(longControl.left, shortControl.left);
        EXPECT_EQ(longControl.right, shortControl.right);
        EXPECT_GT(firstCard(snapshot()).bottom - shortCard.bottom, 30) << "the label did not wrap";
    }

    // A push button without a caption of its own reads "열기"; a longer
    // caption widens it.
    show({row("openFolder", "action")});
    Box plain;
    ASSERT_EQ(editorOf(snapshot(), &plain), "action");
    SettingRow captioned = row("openFolder", "action");
    captioned.value = "폴더 열기 버튼";
    show({captioned});
    Box wide;
    ASSERT_EQ(editorOf(snapshot(), &wide), "action");
    EXPECT_GT(wide.right - wide.left, plain.right - plain.left + 20);
    EXPECT_GT(plain.right - plain.left, 40);
}

TEST_F(SettingsPageTest, CardTooltipShowsItsDescriptionForItsTime)
{
    struct Case {
        int tooltipMs;
        int64_t shownMs;
    };
    for (const Case c : {Case{0, 5000}, Case{10000, 10000}, Case{-3, 5000}}) {
        SCOPED_TRACE(c.tooltipMs);
        SettingRow r = row("keepAwake", "bool");
        r.label = "화면 꺼짐 방지";
        r.description = "도움말";
        r.tooltipMs = c.tooltipMs;
        show({r});
        // Over the row's title, inside its card.
        const Box title = labelledOf(r.label);
        ASSERT_TRUE(window->window().moveTo(float(title.left + 20), float(title.midY())).ok());
        advance(999);
        EXPECT_EQ(window->hover_tooltip().text, "");
        advance(1);
        const kivo_launcher::HoverTooltipState tip = window->hover_tooltip();
        EXPECT_EQ(tip.text, "도움말");
        EXPECT_EQ(tip.key, "keepAwake");
        EXPECT_EQ(tip.durationMs, c.shownMs);
        EXPECT_DOUBLE_EQ(tip.x, title.left + 20);
        EXPECT_DOUBLE_EQ(tip.y, title.midY());
        ASSERT_TRUE(window->window().moveTo(float(kWidth - 5), float(kHeight - 5)).ok());
        advance(1);
        EXPECT_EQ(window->hover_tooltip().text, "");
    }

    // No description: no tooltip.
    SettingRow plain = row("swapMouseButtons", "bool");
    plain.label = "마우스 버튼 바꾸기";
    show({plain});
    const Box title = labelledOf(plain.label);
    ASSERT_TRUE(window->window().moveTo(float(title.left + 20), float(title.midY())).ok());
    advance(2000);
    EXPECT_EQ(window->hover_tooltip().text, "");
}

TEST_F(SettingsPageTest, VersionLineShowsOnlyOnTheSettingsPage)
{
    // The header's right group, left of the settings button.
    auto headerInk = [this]() {
        const kivo_ui::Pixels pixels = snapshot();
        const Rgb header{0x15, 0x1D, 0x30};
        int ink = 0;
        for (int y = 10; y < 50; y++) {
            for (int x = kWidth - 300; x < kWidth - 80; x++) {
                ink += near(pixel(pixels, x, y), header, 40) ? 0 : 1;
            }
        }
        return ink;
    };
    EXPECT_EQ(headerInk(), 0);
    window->set_version_text("버전 6.5.27");
    settle();
    EXPECT_GT(headerInk(), 20);
    // A page whose header holds nothing else on the right.
    window->set_page("computers");
    settle();
    EXPECT_EQ(headerInk(), 0);
}

// The controller's rows in the window.
class ControllerRowsTest : public SettingsPageTest {
protected:
    void SetUp() override
    {
        SettingsPageTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("KivoTest"));
        QCoreApplication::setApplicationName(QStringLiteral("SettingsPageUi"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    }

    QTemporaryDir m_dir;
};

TEST_F(ControllerRowsTest, RefreshInstallsRowsSplitAndClearsGamepadFocus)
{
    StreamingPreferences prefs;
    prefs.reload();
    kivo_frontend::SettingsPageModel model(prefs);
    window->set_dispatch_state(2);
    window->set_tab_target("fps");
    window->set_space_target("fps");

    model.refreshSettings(*window);
    settle();
    EXPECT_FALSE(model.settingsDirty);
    EXPECT_EQ(window->setting_rows().rowCount(), 38u);
    EXPECT_EQ(window->setting_split(), 20);
    EXPECT_EQ(window->dispatch_state(), 0);
    EXPECT_EQ(window->tab_target(), "");
    EXPECT_EQ(window->space_target(), "");
    const std::optional<kivo_ui::Value> inputHeading = window->setting_rows().row(20);
    ASSERT_TRUE(inputHeading);
    EXPECT_EQ(SettingRow::fromValue(*inputHeading).label, "입력");

    // Both columns open with a section title.
    const kivo_ui::Pixels pixels = snapshot();
    EXPECT_EQ(columnCards(pixels, kLeftColumnX).substr(0, 2), "HC");
    EXPECT_EQ(columnCards(pixels, kRightColumnX).substr(0, 2), "HC");

    // The taller column is longer than the window: the page scrolls as one.
    auto strip = [this]() {
        const kivo_ui::Pixels shot = snapshot();
        std::vector<Rgb> column;
        for (int y = kHeaderHeight; y < kHeight; y++) {
            column.push_back(pixel(shot, 10 + 7, y));
        }
        return column;
    };
    const std::vector<Rgb> top = strip();
    ASSERT_TRUE(window->window()
                    .dispatchPointer(KIVO_UI_POINTER_MOVED, float(kLeftColumnX), 500.0f)
                    .ok());
    ASSERT_TRUE(window->window()
                    .dispatchPointer(KIVO_UI_POINTER_SCROLLED, float(kLeftColumnX), 500.0f, KIVO_UI_BUTTON_NONE, 0,
                                     -400.0f)
                    .ok());
    settle();
    EXPECT_NE(strip(), top);

    // A change applied and refreshed comes back in its row.
    ASSERT_EQ(model.applySetting("fps", "30"), kivo_frontend::SettingOutcome::Saved);
    model.refreshSettings(*window);
    settle();
    EXPECT_EQ(SettingRow::fromValue(*window->setting_rows().row(5)).value, "30");
}

}
