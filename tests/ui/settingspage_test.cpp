// The settings page of the launcher window on the offscreen platform: the
// two columns, the editor each row kind gets and what it sends, disabled
// rows, long labels, the card tooltips and the rows the controller installs.
// The drop-down lists have their own file.

#include "settingspagefixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace settings_page_test;

// Rows whose kinds spell a pattern that no shift of it repeats.
std::vector<SettingRow> patternRows(int count)
{
    std::vector<SettingRow> rows;
    for (int i = 0; i < count; i++) {
        // Row i is a heading when i % 3 == 0 or i % 5 == 1, otherwise an info row, so the first
        // twelve rows read "HHCHCCHCCHCH" (i = 0: H, 1: H, 2: C, 3: H, 4: C, 5: C, …).
        rows.push_back(row("k" + std::to_string(i), i % 3 == 0 || i % 5 == 1 ? "heading" : "info"));
    }
    return rows;
}

// Spells rows [from, to) as the string columnCards is compared with: 'H' for a heading, 'C' for
// any other kind. from == to gives "", which is what an empty column must read.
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
    // Each case gives a row count, an optional split and how many rows each column must show; the
    // right column is matched against the last `right` rows.
    struct Case {
        int rows;
        std::optional<int> split; // none: the window's default
        int left;                 // rows in the left column
        int right;
    };
    // Worked defaults: 5 rows split (5 + 1) / 2 = 3, so 3 left and 2 right; 1 row gives 1 and 0. A
    // split above the count (9) or equal to it (5) leaves everything on the left; 0 or a negative
    // split moves everything to the right.
    const Case cases[] = {
        {0, {}, 0, 0},  {1, {}, 1, 0},   {5, {}, 3, 2},  {38, 20, 20, 18},
        {5, 9, 5, 0},   {5, 5, 5, 0},    {5, 0, 0, 5},   {5, -2, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " split " + (c.split ? std::to_string(*c.split) : "default"));
        // Every case builds a new window, so a split that an earlier case set cannot pass for the
        // default.
        Status error;
        window = KiVoWindow::create(&error);
        ASSERT_TRUE(window) << error.message();
        ASSERT_TRUE(window->window().setPhysicalSize(kWidth, kHeight).ok());
        ASSERT_TRUE(window->window().show().ok());
        window->set_page("settings");
        const std::vector<SettingRow> rows = patternRows(c.rows);
        show(rows);
        // An explicit split is set after the rows are shown, and settle() runs before the snapshot
        // so the new layout is the one that gets read.
        if (c.split) {
            window->set_setting_split(*c.split);
            settle();
        } else {
            // With no split set, the window chooses half the rows rounded up, e.g. 38 rows gives
            // 19.
            EXPECT_EQ(window->setting_split(), (c.rows + 1) / 2);
        }
        const kivo_ui::Pixels pixels = snapshot();
        EXPECT_EQ(columnCards(pixels, kLeftColumnX), cardsOf(rows, 0, c.left));
        EXPECT_EQ(columnCards(pixels, kRightColumnX), cardsOf(rows, c.rows - c.right, c.rows));
    }
}

TEST_F(SettingsPageTest, PageExistsOnlyOnTheSettingsPage)
{
    // patternRows(4) is H H C H, and the default split of (4 + 1) / 2 = 2 leaves "HH" on the left.
    show(patternRows(4));
    EXPECT_EQ(columnCards(snapshot(), kLeftColumnX), "HH");
    // Once the page is "home", the left column must read "", so no card is drawn there at all.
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
    // Kinds are matched exactly and are case-sensitive: near misses such as "Bool", "CHOICE",
    // "checkbox" or "texts" get no editor, just like "info", "heading" and "".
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
        // Options, an index and a value are filled in for every kind, so the choice and text
        // editors always have content to draw.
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
        // The window's elements are read again on every call, because each show() builds new rows.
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
    // The row starts at index 0 ("20"), so the second pick is the entry the row already holds, and
    // it must still be sent.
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
    // The label matches the row's title as well as its input, and the input is the last match.
    const kivo_ui_test::Element field = *fields.back(); // the input, after the row's title
    const kivo_ui_test::Element apply = control("적용");
    // Before any edit, apply sends the row's stored value.
    clickOn(apply);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "customResolution", "1920x1080"}}));
    clickOn(field);
    press(kEnd);
    // From End, nine Backspaces erase all nine characters of "1920x1080".
    for (int i = 0; i < 9; i++) {
        press(kBackspace);
    }
    for (const char c : std::string("2560x1440")) {
        press(std::string(1, c));
    }
    // Typing alone must queue nothing: only Return or apply sends.
    EXPECT_TRUE(takeActions().empty());
    // Return sends the typed "2560x1440" and apply sends the same text again, which makes the two
    // identical actions expected below.
    press(kReturn);
    clickOn(apply);
    clickOn(field);
    press(kEnd);
    // These nine Backspaces empty "2560x1440", so the last apply sends "".
    for (int i = 0; i < 9; i++) {
        press(kBackspace);
    }
    clickOn(apply);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "customResolution", "2560x1440"},
                                                  {"setting", "customResolution", "2560x1440"},
                                                  {"setting", "customResolution", ""}}));

    // Push button: the empty value.
    show({row("openFolder", "action")});
    // An action row with no value of its own shows the caption "열기", so the button is found by
    // that caption.
    clickOn(control("열기"));
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"setting", "openFolder", ""}}));

    // Rows without an editor send nothing wherever they are clicked.
    show({row("", "info"), row("", "heading")});
    // Clicks every 40 px from x = 20 up to kFieldRight, 30 px below the header, across both rows
    // without an editor.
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
    // A split of 1 moves the second row into the right column. Each click's action carries its own
    // row's key, whichever column holds the row.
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
        // A non-empty box shows that the control was found before it is clicked.
        ASSERT_LT(places[i].left, places[i].right);
        // Click, Space, Return and Down together cover toggling, opening, applying and moving. A
        // disabled row must queue no action and take neither the Tab target nor the Space target.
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

TEST_F(SettingsPageTest, LongLabelsWrapBesideControlsOfFixedWidth)
{
    std::string longLabel;
    // Twenty copies of the phrase make a label far wider than one line of a card.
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
        // The control keeps the same left and right edges with either label, while the card grows
        // by more than 30 px as the label wraps.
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
    // The seven-character caption must make the button at least 20 px wider than the default one,
    // and the default one must be more than 40 px wide.
    EXPECT_GT(wide.right - wide.left, plain.right - plain.left + 20);
    EXPECT_GT(plain.right - plain.left, 40);
}

TEST_F(SettingsPageTest, CardTooltipShowsItsDescriptionForItsTime)
{
    struct Case {
        int tooltipMs;
        int64_t shownMs;
    };
    // A tooltipMs of 10000 is shown for 10000 ms. Both 0 and -3 fall back to 5000 ms.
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
        // The tooltip appears only after exactly 1000 ms of hovering: at 999 ms the text is still
        // empty, and one more millisecond shows it.
        advance(999);
        EXPECT_EQ(window->hover_tooltip().text, "");
        advance(1);
        const kivo_launcher::HoverTooltipState tip = window->hover_tooltip();
        EXPECT_EQ(tip.text, "도움말");
        EXPECT_EQ(tip.key, "keepAwake");
        EXPECT_EQ(tip.durationMs, c.shownMs);
        // The tooltip is anchored at the pointer's position, not at the card.
        EXPECT_DOUBLE_EQ(tip.x, title.left + 20);
        EXPECT_DOUBLE_EQ(tip.y, title.midY());
        // Moving to the window's far corner clears the tooltip within 1 ms.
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
    // With no description, hovering for twice the delay still shows nothing.
    advance(2000);
    EXPECT_EQ(window->hover_tooltip().text, "");
}

TEST_F(SettingsPageTest, VersionLineShowsOnlyOnTheSettingsPage)
{
    // The header's right group, left of the settings button.
    auto headerInk = [this]() {
        const kivo_ui::Pixels pixels = snapshot();
        // A pixel counts as ink when it differs from the header fill by more than 40. The band is
        // y 10–50 and x from kWidth − 300 to kWidth − 80.
        const Rgb header{0x15, 0x1D, 0x30};
        int ink = 0;
        for (int y = 10; y < 50; y++) {
            for (int x = kWidth - 300; x < kWidth - 80; x++) {
                ink += near(pixel(pixels, x, y), header, 40) ? 0 : 1;
            }
        }
        return ink;
    };
    // An empty version text leaves the band bare; setting it must add more than 20 ink pixels.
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
        // The base SetUp runs first, so the window exists before the settings location is
        // redirected.
        SettingsPageTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        // With these names, INI as the default format and the user-scope path set to m_dir, any
        // QSettings built afterwards with the default format reads and writes its file under the
        // temporary directory.
        QCoreApplication::setOrganizationName(QStringLiteral("KivoTest"));
        QCoreApplication::setApplicationName(QStringLiteral("SettingsPageUi"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    }

    // m_dir lives as long as the test, and a failed isValid() ends SetUp before any path is set.
    QTemporaryDir m_dir;
};

TEST_F(ControllerRowsTest, RefreshInstallsRowsSplitAndClearsGamepadFocus)
{
    StreamingPreferences prefs;
    prefs.reload();
    kivo_frontend::SettingsPageModel model(prefs);
    // Gamepad state is set beforehand, so the test can check that refreshSettings clears all three
    // values.
    window->set_dispatch_state(2);
    window->set_tab_target("fps");
    window->set_space_target("fps");

    model.refreshSettings(*window);
    settle();
    EXPECT_FALSE(model.settingsDirty);
    // The controller installs 38 rows with a split of 20, so rows 0–19 go left and rows 20–37 go
    // right. Row 20, the first on the right, is the heading "입력".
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
    // Each column opens with a heading card followed by a non-heading card.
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
    // The pointer must be over the page before the scroll, which is delivered as −400 at the same
    // point. The strip must then differ from the one taken before it.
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

// The drop-down that its entries widen (비디오 디코더's, wider than the
// standard 153 px): from the smallest window up, the page lays out as with a
// box of the standard width, but for that row's box and label across. Its
// label keeps one line, its card its height, and every other element its
// size and place.
TEST_F(ControllerRowsTest, AChoiceBoxItsEntriesWidenChangesNothingButItsOwnRowAcross)
{
    StreamingPreferences prefs;
    prefs.reload();
    kivo_frontend::SettingsPageModel model(prefs);
    constexpr std::string_view kWidened = "비디오 디코더";
    // Three window sizes, from the smallest the test uses up to 1920×1080, are each compared on
    // their own.
    for (const auto& [width, height] : {std::pair {620, 420}, std::pair {800, 600}, std::pair {1920, 1080}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        ASSERT_TRUE(window->window().setPhysicalSize(uint32_t(width), uint32_t(height)).ok());
        model.refreshSettings(*window);
        settle();
        snapshot();
        const std::vector<kivo_ui_test::Element> widened = kivo_ui_test::elementsOf(window->window());
        // The same page with the row's other entries short.
        std::vector<SettingRow> rows;
        for (size_t i = 0; i < window->setting_rows().rowCount(); i++) {
            // A row that cannot be read becomes a SettingRow built from an empty Value.
            rows.push_back(SettingRow::fromValue(window->setting_rows().row(i).value_or(kivo_ui::Value())));
        }
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const SettingRow& r) { return r.label == kWidened; });
        ASSERT_NE(row, rows.end());
        // Every entry except the current one is replaced by a short label, e.g. index 2 becomes
        // "B2". The displayed choice stays the same, so only the box's width can change.
        for (size_t i = 0; i < row->options.size(); i++) {
            if (int(i) != row->currentIndex) {
                row->options[i] = "B" + std::to_string(i);
            }
        }
        show(rows);
        snapshot();
        const std::vector<kivo_ui_test::Element> standard = kivo_ui_test::elementsOf(window->window());

        const kivo_ui_test::Element* box = kivo_ui_test::controlByLabel(widened, kWidened);
        const kivo_ui_test::Element* standardBox = kivo_ui_test::controlByLabel(standard, kWidened);
        ASSERT_TRUE(box && standardBox);
        // The widened box must be more than 10 px wider than the standard one, and both pages must
        // have the same number of elements, so they can be compared index by index.
        ASSERT_GT(box->width, standardBox->width + 10) << "the entries do not widen the box";
        ASSERT_EQ(widened.size(), standard.size());
        const auto near = [](double a, double b) { return std::abs(a - b) <= 0.5; };
        std::vector<std::string> moved;
        for (size_t i = 0; i < widened.size(); i++) {
            const kivo_ui_test::Element& a = widened[i];
            const kivo_ui_test::Element& b = standard[i];
            // The row's elements, beside the box and in it, may move across.
            const bool ofTheRow = a.centreY() > box->y - 24 && a.centreY() < box->bottom() + 24 &&
                                  (a.centreX() < width / 2.0) == (box->centreX() < width / 2.0);
            // Every element must match in y and height within 0.5 px, and elements outside the row
            // must also match in x and width. Each mismatch is recorded with both positions, so
            // the failure message names the first element that moved.
            if (!near(a.y, b.y) || !near(a.height, b.height) ||
                (!ofTheRow && (!near(a.x, b.x) || !near(a.width, b.width)))) {
                moved.push_back(a.kind + " #" + std::to_string(a.index) + " \"" +
                                kivo_ui_test::plainText(a.text ? *a.text : a.label.value_or("")) + "\" " +
                                std::to_string(int(a.width)) + "x" + std::to_string(int(a.height)) + " at " +
                                std::to_string(int(a.x)) + "," + std::to_string(int(a.y)) + " (beside a standard box " +
                                std::to_string(int(b.width)) + "x" + std::to_string(int(b.height)) + " at " +
                                std::to_string(int(b.x)) + "," + std::to_string(int(b.y)) + ")");
            }
        }
        EXPECT_TRUE(moved.empty()) << moved.size() << " elements differ, the first: "
                                   << (moved.empty() ? std::string() : moved.front());
    }
}

}
