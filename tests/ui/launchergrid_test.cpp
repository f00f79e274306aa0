// The launcher's computers and apps grid with its tiles, the help panel,
// the devices page with its cards and the stream page on the offscreen
// platform.

#include "elementtree.h"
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
    // Two hosts, the second disabled, found by their titles.
    static constexpr std::string_view kFirst = "PC a";
    static constexpr std::string_view kSecond = "PC b";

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
    const kivo_ui_test::Element first = control(kFirst);
    const kivo_ui_test::Element second = control(kSecond);
    ASSERT_GT(first.width, 0);
    ASSERT_GT(second.width, 0);
    const auto centre = [](const kivo_ui_test::Element& tile) {
        return std::pair<int, int>{int(tile.centreX()), int(tile.centreY())};
    };
    const auto [firstX, firstY] = centre(first);
    const auto [secondX, secondY] = centre(second);

    struct Case {
        const char* name;
        std::string_view tile;
        std::function<void()> gesture;
        std::vector<Action> expected;
    };
    const Action openA{"open-computer", "a", ""};
    const Action menuA{"item-menu", "a", "computers"};
    const Action menuB{"item-menu", "b", "computers"};
    const auto focusTile = [this](std::string_view tile) { clickControl(tile); };
    const std::vector<Case> cases = {
        {"click", kFirst, [&] { focusTile(kFirst); }, {openA}},
        {"click on a disabled row", kSecond, [&] { focusTile(kSecond); }, {}},
        {"return", kFirst, [this] { tap(kReturn); }, {openA}},
        {"space", kFirst, [this] { tap(kSpace); }, {openA}},
        {"repeated return", kFirst,
         [this] {
             press(kReturn, true);
             release(kReturn);
         },
         {}},
        {"repeated space", kFirst,
         [this] {
             press(kSpace, true);
             release(kSpace);
         },
         {}},
        {"return on a disabled row", kSecond, [this] { tap(kReturn); }, {}},
        {"right press alone", kFirst,
         [&] { pointer(KIVO_UI_POINTER_PRESSED, firstX, firstY, KIVO_UI_BUTTON_RIGHT); },
         {}},
        {"right release", kFirst,
         [&] { pointer(KIVO_UI_POINTER_RELEASED, firstX, firstY, KIVO_UI_BUTTON_RIGHT); },
         {menuA}},
        {"right click on a disabled row", kSecond,
         [&] { click(secondX, secondY, KIVO_UI_BUTTON_RIGHT); }, {menuB}},
        {"menu key", kFirst, [this] { tap(kMenu); }, {menuA}},
        {"menu key on a disabled row", kSecond, [this] { tap(kMenu); }, {menuB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Give the tile the focus first (a click on the disabled one raises
        // nothing; on the other one the verb is dropped here).
        focusTile(c.tile);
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
    clickControl("원격하기", KIVO_UI_BUTTON_RIGHT);
    clickControl("원격하기");
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"item-menu", "0", "apps"}, {"launch-app", "0", "Desktop"}}));
}

TEST_F(LauncherPagesTest, AppTilesShowTheirPictureUnderTheVeil)
{
    window->set_page("apps");
    window->set_item_rows({ItemRow{"0", "원격하기", "", "", "launch-app", true},
                           ItemRow{"1", "가상 키보드 마우스로\n원격하기", "", "", "launch-app", true, false, true}});
    settle();
    const kivo_ui::Pixels pixels = snapshot();
    // Each tile found by its title; probed 12 px into its top left corner,
    // past the corner piece, where only picture and veil are drawn.
    const auto probe = [&](std::string_view title) {
        const kivo_ui_test::Element tile = control(title);
        if (tile.width < 24 || tile.height < 24) {
            return Rgb{-1, -1, -1};
        }
        return pixel(pixels, int(tile.x) + 12, int(tile.y) + 12);
    };
    const Rgb plain = probe("원격하기");
    const Rgb virtualUsb = probe("가상 키보드 마우스로\n원격하기");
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
    // The last tile, where the scrolled list shows it now.
    const kivo_ui_test::Element last = control("PC 4");
    EXPECT_NEAR(last.y, lastY, 1);
    click(int(last.centreX()), int(last.centreY()));
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"open-computer", "4", ""}}));
}

TEST_F(LauncherPagesTest, AddHostAndEmptyStates)
{
    window->set_page("computers");
    settle();
    // The add-PC button at the page's top left.
    const kivo_ui_test::Element add = control("PC 추가");
    EXPECT_NEAR(add.x, 10, 2);
    clickControl("PC 추가");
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
    // The two links, found by their texts, centred as a row with the
    // separator between them.
    const kivo_ui_test::Element help = control("사용법 안내(브라우저)");
    const kivo_ui_test::Element usbHelp = control("가상 USB 안내(브라우저)");
    const std::vector<kivo_ui_test::Element> elements = kivo_ui_test::elementsOf(window->window());
    const std::vector<const kivo_ui_test::Element*> separators = kivo_ui_test::findByText(elements, " | ");
    ASSERT_EQ(separators.size(), 1u);
    const kivo_ui_test::Element separator = *separators[0];
    EXPECT_NEAR((help.x + usbHelp.right()) / 2.0, 400, 3);
    clickControl("사용법 안내(브라우저)");
    clickControl("가상 USB 안내(브라우저)");
    click(int(separator.centreX()), int(separator.centreY()));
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
    // The toolbar's buttons, found by their labels, in a row at the foot
    // of the page, right-aligned at x 780 (20 px padding) in this order.
    const char* const labels[] = {"연결 취소", "새로 고침", "모두 연결", "스트리밍 시작"};
    std::vector<kivo_ui_test::Element> buttons;
    const std::vector<kivo_ui_test::Element> elements = kivo_ui_test::elementsOf(window->window());
    for (const char* label : labels) {
        const kivo_ui_test::Element* button = kivo_ui_test::controlByLabel(elements, label);
        ASSERT_NE(button, nullptr) << label;
        buttons.push_back(*button);
    }
    EXPECT_NEAR(buttons.back().right(), 780, 1);
    for (size_t i = 1; i < buttons.size(); i++) {
        EXPECT_NEAR(buttons[i].x, buttons[i - 1].right() + 8, 1) << labels[i];
        EXPECT_EQ(buttons[i].y, buttons[0].y);
    }
    EXPECT_NEAR(buttons[0].bottom(), 580, 1);
    for (const kivo_ui_test::Element& button : buttons) {
        click(int(button.centreX()), int(button.centreY()));
    }
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"cancel", "", ""}, {"refresh-usb", "", ""},
                                                  {"connect-usb-all", "", ""}, {"start-stream", "", ""}}));

    window->set_page("gamepad");
    settle();
    for (const char* label : labels) {
        EXPECT_EQ(kivo_ui_test::controlByLabel(kivo_ui_test::elementsOf(window->window()), label), nullptr) << label;
    }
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
    // Each card's button by its label: "연결 해제" on the connected card,
    // "연결" on the waiting and the disabled one, in the cards' order.
    const kivo_ui_test::Element connected = control("연결 해제");
    const kivo_ui_test::Element waiting = control("연결", 0);
    const kivo_ui_test::Element disabled = control("연결", 1);
    ASSERT_GT(waiting.y, connected.bottom());
    ASSERT_GT(disabled.y, waiting.bottom());
    // The connected card has the accent border and button, the waiting one
    // the plain ones (probed at the cards' left edge, level with their
    // buttons).
    EXPECT_TRUE(near(pixel(pixels, 20, int(connected.centreY())), kAccent, 3));
    EXPECT_TRUE(near(pixel(pixels, 20, int(waiting.centreY())), Rgb{0x35, 0x45, 0x63}, 3));
    EXPECT_TRUE(near(pixel(pixels, int(connected.x) + 6, int(connected.centreY()) - 8), kAccent, 3));
    EXPECT_TRUE(near(pixel(pixels, int(waiting.x) + 6, int(waiting.centreY()) - 8), kButtonBody, 3));

    click(int(connected.centreX()), int(connected.centreY()));
    click(int(waiting.centreX()), int(waiting.centreY()));
    // The disabled card's button: nothing.
    click(int(disabled.centreX()), int(disabled.centreY()));
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"usb-toggle", "1-1", "1-1"}, {"usb-toggle", "1-2", "1-2"}}));
    // A row without a verb has no button: three buttons for four cards.
    EXPECT_EQ(controlCount("연결") + controlCount("연결 해제"), 3u);
}

// --- Stream page ------------------------------------------------------------

TEST_F(LauncherPagesTest, StreamPageButtonsRaiseTheirVerbs)
{
    window->set_page("stream");
    settle();
    const kivo_ui_test::Element reconnect = control("다시 연결");
    const kivo_ui_test::Element stop = control("연결 종료");
    // A centred pair, 8 px apart.
    EXPECT_NEAR((reconnect.x + stop.right()) / 2.0, 400, 1);
    EXPECT_NEAR(stop.x - reconnect.right(), 8, 1);
    EXPECT_EQ(reconnect.y, stop.y);
    clickControl("다시 연결");
    clickControl("다시 연결"); // never disabled: twice is twice
    clickControl("연결 종료");
    tap(kReturn); // the end button has the focus now
    press(kReturn, true);
    release(kReturn);
    EXPECT_EQ(takeActions(), (std::vector<Action>{{"stream-reconnect", "", ""},
                                                  {"stream-reconnect", "", ""},
                                                  {"stream-stop", "", ""},
                                                  {"stream-stop", "", ""}}));
}

} // namespace
