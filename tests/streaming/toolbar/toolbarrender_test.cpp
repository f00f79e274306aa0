// The toolbar drawn offscreen: surface sizes per scale, the picture probed
// pixel by pixel, re-rendering only on change, and PNG snapshots of the open
// and the closed toolbar for people to look at.

#include "streaming/toolbar/streamingtoolbar.h"
#include "streaming/toolbar/toolbaroverlay.h"
#include "ui/toolbar/streamtoolbarwindow.h"

#include "toolbartestsupport.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using stream_toolbar::StreamingToolbar;
using stream_toolbar::ToolbarPresenter;
using toolbartest::hex;
using toolbartest::near;
using toolbartest::pixelAt;
using toolbartest::SurfacePtr;

// Colours of the design, 0xAARRGGBB (not premultiplied).
constexpr uint32_t kTransparent = 0x00000000;
// Renders StreamingToolbar to SDL surfaces and checks the result: sizes across scales and states,
// colours probed at single pixels against the constants here, Korean glyphs and the logo. It also
// checks that the presenter renders only when the picture would change. Probes compare with near,
// which allows small differences, and inkIn counts pixels that stand out from a background. At
// scale 1 rows are 38 units from y 52, and rowTop gives their top edges. The last test writes the
// closed and the open toolbar as PNG files into the directory named by KIVO_SCREENSHOT_DIR and
// reads them back.
constexpr uint32_t kStrip = 0xff9bacff;
constexpr uint32_t kStripDisconnected = 0xffdc3c3c;
constexpr uint32_t kHandleBody = 0xc8151d30;
constexpr uint32_t kHandleBodyDisconnected = 0xc8781414;
constexpr uint32_t kHandleFrame = 0xc8354563;
constexpr uint32_t kMenuBorder = 0xff354563;
constexpr uint32_t kRowBackground = 0xff1b2439;
constexpr uint32_t kSeparator = 0x99354563;
constexpr uint32_t kHover = 0xff364973;
constexpr uint32_t kSelected = 0xff1d625a;
constexpr uint32_t kCollapsedBar = 0xc89bacff;

// --- sizes ---------------------------------------------------------------

struct SizeCase {
    const char* name;
    float scale;
    bool collapsed;
    bool menuOpen;
    bool reboot;
    bool confirmation;
    int width;
    int height;
};

class SurfaceSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SurfaceSizeTest, FollowsTheWholePixelScale)
{
    const SizeCase& c = GetParam();
    StreamingToolbar toolbar;
    toolbar.setScale(c.scale);
    toolbar.setRebootAvailable(c.reboot);
    toolbar.setMenuOpen(c.menuOpen);
    toolbar.setRebootConfirmation(c.confirmation);
    toolbar.collapsed = c.collapsed;
    SurfacePtr surface{toolbar.render()};
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->w, c.width);
    EXPECT_EQ(surface->h, c.height);
    EXPECT_EQ(surface->format->format, SDL_PIXELFORMAT_ARGB8888);
    SDL_BlendMode mode = SDL_BLENDMODE_NONE;
    SDL_GetSurfaceBlendMode(surface.get(), &mode);
    // The surface carries the blend mode, so its alpha is used wherever it is drawn.
    EXPECT_EQ(mode, SDL_BLENDMODE_BLEND);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceSizeTest,
    ::testing::Values(SizeCase{"Closed1x", 1.0f, false, false, false, false, 52, 52},
                      SizeCase{"Closed2x", 2.0f, false, false, false, false, 104, 104},
                      SizeCase{"Collapsed2x", 2.0f, true, false, false, false, 24, 104},
                      SizeCase{"CollapsedWithMenuFlag", 1.0f, true, true, false, false, 12, 52},
                      SizeCase{"OpenWithReboot2x", 2.0f, false, true, true, false, 480, 1244},
                      SizeCase{"OpenWithoutReboot1x", 1.0f, false, true, false, false, 240, 52 + 14 * 38},
                      SizeCase{"Confirmation3x", 3.0f, false, true, true, true, 720, 156 + 3 * 38 * 5},
                      SizeCase{"FractionalScaleTruncates", 1.5f, false, false, false, false, 52, 52},
                      SizeCase{"BelowOneStillDrawsAtOne", 0.75f, false, false, false, false, 52, 52},
                      SizeCase{"BelowOneOpen", 0.75f, false, true, false, false, 240, 52 + 14 * 38},
                      SizeCase{"BelowHalfIsOne", 0.3f, false, false, false, false, 52, 52}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Icon, LogoAloneAtAnyScale)
{
    StreamingToolbar toolbar;
    toolbar.setScale(0.75f);
    // A size of 0 or below gives no surface.
    EXPECT_EQ(toolbar.renderIcon(0), nullptr);
    EXPECT_EQ(toolbar.renderIcon(-4), nullptr);
    EXPECT_FALSE(toolbar.hasWindow()) << "an empty icon creates no window";
    toolbar.setMenuOpen(true);
    // With the menu open the icon still has exactly the asked size, since it holds the logo alone.
    SurfacePtr icon{toolbar.renderIcon(32)};
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->w, 32);
    EXPECT_EQ(icon->h, 32);
    // The logo's shield fills the middle; nothing of the handle or menu.
    EXPECT_EQ(pixelAt(icon.get(), 16, 3) >> 24, 0xffu) << hex(pixelAt(icon.get(), 16, 3));
    EXPECT_EQ(pixelAt(icon.get(), 0, 31), kTransparent) << "corner outside the shield";
    // The next render is the toolbar again.
    SurfacePtr bar{toolbar.render()};
    ASSERT_TRUE(bar);
    // 240 wide because the menu is still open, and the handle strip is back at (20, 50).
    EXPECT_EQ(bar->w, 240);
    EXPECT_TRUE(near(pixelAt(bar.get(), 20, 50), kStrip));
}

// --- pixels --------------------------------------------------------------

struct Probe {
    const char* what;
    int x;
    int y;
    uint32_t colour;
};

void expectProbes(const SDL_Surface* surface, std::initializer_list<Probe> probes)
{
    for (const Probe& p : probes) {
        const uint32_t actual = pixelAt(surface, p.x, p.y);
        // Reports every mismatching probe with both colours in hex, rather than stopping at the
        // first.
        EXPECT_TRUE(near(actual, p.colour)) << p.what << " at (" << p.x << ", " << p.y << "): " << hex(actual)
                                            << " instead of " << hex(p.colour);
    }
}

// Pixels of `area` that differ from `background` by more than a little.
int inkIn(const SDL_Surface* surface, int x0, int y0, int x1, int y1, uint32_t background)
{
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            // x1 and y1 are excluded, and 24 is the tolerance for counting a pixel as ink.
            count += near(pixelAt(surface, x, y), background, 24) ? 0 : 1;
        }
    }
    return count;
}

class ToolbarPixelsTest : public ::testing::Test {
protected:
    // With no window height set the menu opens down below the handle at the surface top;
    // UpwardMenuPutsTheHandleBelow sets a height first to turn it.
    SurfacePtr openDownward()
    {
        toolbar.setRebootAvailable(true);
        toolbar.setMenuOpen(true);
        return SurfacePtr{toolbar.render()};
    }

    StreamingToolbar toolbar;
};

// Rows are 38 high from y 52: row r spans 52 + 38r to 90 + 38r.
constexpr int rowTop(int row)
{
    return 52 + 38 * row;
}

TEST_F(ToolbarPixelsTest, OpenDownwardMenuShowsBarColoursAndTransparentOutside)
{
    SurfacePtr s = openDownward();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->w, 240);
    // 622 = 52 + 15 * 38: the handle plus the fifteen rows of the reboot table.
    ASSERT_EQ(s->h, 622);
    // The accent strip is the handle's last two lines (50 and 51) and the menu's first two (52 and
    // 53). Separator lines stop short of the border, leaving x 2 and 237 in the row colour.
    expectProbes(s.get(), {
                              {"outside, right of the handle", 100, 20, kTransparent},
                              {"outside, far right of the handle", 239, 51, kTransparent},
                              {"handle top edge", 20, 0, kHandleFrame},
                              {"handle left edge", 0, 20, kHandleFrame},
                              {"handle right edge", 51, 20, kHandleFrame},
                              {"handle body beside the logo", 2, 2, kHandleBody},
                              {"handle accent strip", 20, 50, kStrip},
                              {"handle accent strip, second row", 20, 51, kStrip},
                              {"menu accent strip", 100, 52, kStrip},
                              {"menu accent strip, second row", 100, 53, kStrip},
                              {"menu left border", 0, rowTop(2) + 5, kMenuBorder},
                              {"menu right border", 239, rowTop(2) + 5, kMenuBorder},
                              {"menu bottom border", 120, 621, kMenuBorder},
                              {"row background", 234, rowTop(2) + 19, kRowBackground},
                              {"separator line over row 1", 10, rowTop(1), kSeparator},
                              {"separator inset, left", 2, rowTop(1), kRowBackground},
                              {"separator inset, right", 237, rowTop(1), kRowBackground},
                              {"no separator over row 2", 10, rowTop(2), kRowBackground},
                              {"separator line over row 14", 100, rowTop(14), kSeparator},
                          });
    // Separators sit above rows 1, 4, 6, 11, 12, 13 and 14 only.
    for (int row = 1; row < 15; ++row) {
        // These are the rows with separatorAbove in the main table.
        const bool separator = row == 1 || row == 4 || row == 6 || row >= 11;
        EXPECT_TRUE(near(pixelAt(s.get(), 8, rowTop(row)), separator ? kSeparator : kRowBackground)) << "row " << row;
    }
}

TEST_F(ToolbarPixelsTest, LogoSitsOnTheHandle)
{
    SurfacePtr bar = openDownward();
    // renderIcon(44) draws the logo at the size it has on the handle, so the two compare pixel for
    // pixel.
    SurfacePtr logo{toolbar.renderIcon(44)};
    ASSERT_TRUE(bar);
    ASSERT_TRUE(logo);
    // Where the logo is opaque the handle shows exactly the logo, placed at
    // (4, 4), 44 pixels wide.
    int opaque = 0;
    int mismatched = 0;
    for (int y = 0; y < 44; ++y) {
        for (int x = 0; x < 44; ++x) {
            const uint32_t l = pixelAt(logo.get(), x, y);
            if (l >> 24 == 0xff) {
                ++opaque;
                // Only fully opaque logo pixels are compared, within 3, because partly transparent
                // ones blend with the handle body.
                mismatched += near(pixelAt(bar.get(), x + 4, y + 4), l, 3) ? 0 : 1;
            }
        }
    }
    // More than a third of the 44 by 44 box must be opaque, so an empty logo can't pass by
    // matching nothing.
    EXPECT_GT(opaque, 44 * 44 / 3);
    EXPECT_EQ(mismatched, 0);
    EXPECT_GT(inkIn(bar.get(), 4, 4, 48, 48, kHandleBody), 44 * 44 / 3);
}

TEST_F(ToolbarPixelsTest, KoreanLabelsAreDrawnAsGlyphs)
{
    SurfacePtr s = openDownward();
    ASSERT_TRUE(s);
    // Row 11 ("숨기기") has ink in its text box and none past it.
    const int top = rowTop(11) + 2;
    EXPECT_GT(inkIn(s.get(), 12, top, 80, top + 34, kRowBackground), 40);
    EXPECT_EQ(inkIn(s.get(), 90, top, 230, top + 34, kRowBackground), 0);

    // Different Hangul of the same length draws differently: a font without
    // Korean would show the same empty boxes for both.
    kivo_ui::Status error;
    // A window made directly renders a single row, so two labels can be compared without the rest
    // of the toolbar.
    auto window = kivo_toolbar::StreamToolbarWindow::create(&error);
    ASSERT_TRUE(window) << error.message();
    window->set_menu_open(true);
    const auto textOf = [&](const std::string& label) {
        window->set_rows({{label, false, false, false, 0}});
        // 240 by 90 holds the 52-unit handle and one 38-unit row.
        window->window().setPhysicalSize(240, 52 + 38);
        kivo_ui::Pixels pixels;
        EXPECT_TRUE(window->window().snapshot(pixels).ok());
        std::vector<uint8_t> box;
        for (uint32_t y = 52; y < 90; ++y) {
            // Pixels are 4 bytes each and rows are taken as width * 4 apart; x 12 to 99 of each
            // line from 52 to 89 is copied.
            const uint8_t* row = pixels.data() + y * pixels.width() * 4;
            box.insert(box.end(), row + 12 * 4, row + 100 * 4);
        }
        return box;
    };
    EXPECT_NE(textOf("가나다"), textOf("힣흙뷁"));
}

TEST_F(ToolbarPixelsTest, HoverSelectionAndHeaderRows)
{
    toolbar.codec = 1;
    toolbar.hoveredRow = 2;
    SurfacePtr s = openDownward();
    ASSERT_TRUE(s);
    // 19 is half of a 38-unit row, its vertical middle.
    const int mid = 19;
    expectProbes(s.get(), {
                              {"hovered row", 234, rowTop(2) + mid, kHover},
                              {"hovered row's bar", 3, rowTop(2) + mid, kStrip},
                              {"selected codec row", 234, rowTop(4) + mid, kSelected},
                              {"other codec row", 234, rowTop(5) + mid, kRowBackground},
                              {"plain row", 234, rowTop(3) + mid, kRowBackground},
                          });
    // x 3 lies on the bar at the row's left edge. The hovered row gets the strip colour there, and
    // the selected row a different one.
    const uint32_t selectedBar = pixelAt(s.get(), 3, rowTop(4) + mid);
    EXPECT_FALSE(near(selectedBar, kSelected, 4)) << "the bar is the brighter teal: " << hex(selectedBar);
    // Bits 8 to 15 of an ARGB8888 word are green, and the bar's green must exceed the selected
    // background's.
    EXPECT_GT((selectedBar >> 8) & 0xff, 0x62u) << hex(selectedBar);

    // Hover over the selected row wins; over a header row nothing lights up.
    toolbar.hoveredRow = 4;
    s.reset(toolbar.render());
    EXPECT_TRUE(near(pixelAt(s.get(), 234, rowTop(4) + mid), kHover));
    toolbar.hoveredRow = 0;
    s.reset(toolbar.render());
    // Row 0 is a header, so hovering it lights nothing, and row 4 keeps the selected colour.
    EXPECT_TRUE(near(pixelAt(s.get(), 234, rowTop(0) + mid), kRowBackground));
    EXPECT_TRUE(near(pixelAt(s.get(), 234, rowTop(4) + mid), kSelected));
}

TEST_F(ToolbarPixelsTest, DisconnectedTurnsRed)
{
    toolbar.disconnected = true;
    SurfacePtr s = openDownward();
    ASSERT_TRUE(s);
    expectProbes(s.get(), {
                              {"handle body", 2, 2, kHandleBodyDisconnected},
                              {"handle strip", 20, 50, kStripDisconnected},
                              {"menu strip", 100, 53, kStripDisconnected},
                          });
    // The exact ARGB8888 word: alpha, red, green, blue from the high byte.
    EXPECT_EQ(pixelAt(s.get(), 30, 51), kStripDisconnected);
    const auto* bytes = static_cast<const uint8_t*>(s->pixels) + 51 * s->pitch + 30 * 4;
    // On a little-endian machine the word's low byte, blue, comes first in memory; on a big-endian
    // one it comes last.
    EXPECT_EQ(SDL_BYTEORDER == SDL_LIL_ENDIAN ? bytes[0] : bytes[3], 0x3c) << "blue";
}

TEST_F(ToolbarPixelsTest, UpwardMenuPutsTheHandleBelow)
{
    // With a 720 window and the handle at 600, the centre is past the half, so the menu opens
    // upward despite the helper's name.
    toolbar.windowHeight = 720;
    toolbar.y = 600;
    SurfacePtr s = openDownward();
    ASSERT_TRUE(s);
    // 570 = 15 * 38 rows above the 52-unit handle.
    ASSERT_EQ(s->h, 570 + 52);
    // The menu's strip now sits on its bottom lines, 568 and 569, and the handle's on its top
    // lines, 570 and 571.
    expectProbes(s.get(), {
                              {"menu top border", 120, 0, kMenuBorder},
                              {"menu strip at its bottom", 120, 568, kStrip},
                              {"menu strip, second row", 120, 569, kStrip},
                              {"handle strip at its top", 20, 570, kStrip},
                              {"handle strip, second row", 20, 571, kStrip},
                              {"handle bottom edge", 20, 621, kHandleFrame},
                              {"handle body", 2, 573, kHandleBody},
                              {"beside the handle", 100, 600, kTransparent},
                              {"first row", 234, 19, kRowBackground},
                          });
}

TEST_F(ToolbarPixelsTest, CollapsedBar)
{
    toolbar.collapsed = true;
    SurfacePtr s{toolbar.render()};
    ASSERT_TRUE(s);
    // The 12-wide bar spans y 4 to 47, leaving the rest of the 52-unit height transparent.
    expectProbes(s.get(), {
                              {"above the bar", 6, 2, kTransparent},
                              {"bar", 6, 4, kCollapsedBar},
                              {"bar bottom", 11, 47, kCollapsedBar},
                              {"below the bar", 6, 48, kTransparent},
                          });
}

TEST_F(ToolbarPixelsTest, DoubleScaleDoublesTheBoxes)
{
    toolbar.setScale(2.0f);
    SurfacePtr s = openDownward();
    ASSERT_TRUE(s);
    // At scale 2 the handle edge is two pixels thick and the strip covers y 100 to 103. Rows are
    // 76 high from 104, so 104 + 152 + 38 is the middle of row 2.
    expectProbes(s.get(), {
                              {"handle top edge, two rows", 40, 1, kHandleFrame},
                              {"handle strip", 40, 100, kStrip},
                              {"handle strip, last row", 40, 103, kStrip},
                              {"menu strip", 200, 107, kStrip},
                              {"row background", 470, 104 + 76 * 2 + 38, kRowBackground},
                              {"beside the handle", 200, 50, kTransparent},
                          });
}

// --- re-rendering --------------------------------------------------------

TEST(Rerender, OnlyWhenThePictureChanges)
{
    StreamingToolbar toolbar;
    toolbartest::RecordingSink sink;
    ToolbarPresenter presenter{toolbar, sink};
    // The fourth value is the one the steps below change as remaining time.
    const stream_toolbar::ToolbarEnvironment environment{1280, 720, 1.0f, 42};

    presenter.refresh(environment);
    // The first refresh renders once; the 100 that follow with the same environment must render
    // nothing.
    ASSERT_EQ(presenter.renders(), 1u);
    ASSERT_TRUE(sink.current);
    for (int i = 0; i < 100; ++i) {
        presenter.refresh(environment);
    }
    EXPECT_EQ(presenter.renders(), 1u) << "unchanged refreshes render nothing";
    // snapshotCount counts the toolbar's renders and sink.surfaces counts the surfaces handed to
    // the sink; both stay at 1.
    EXPECT_EQ(toolbar.snapshotCount(), 1u);
    EXPECT_EQ(sink.surfaces, 1);

    struct Step {
        const char* what;
        std::function<void()> change;
        bool renders;
    };
    // Each change is followed by a bare refresh. The status line shows only in the open menu, so
    // statistics and remaining time render nothing while it is closed. Moving the handle goes out
    // as a position, not a new picture.
    const Step steps[] = {
        {"statistics while the menu is closed", [&] { toolbar.setStreamStats(8000, 0, 60); }, false},
        {"remaining time while closed", [&] { presenter.refresh({1280, 720, 1.0f, 41}); }, false},
        {"moving the handle", [&] { toolbar.x = 300; }, false},
        {"opening the menu", [&] { toolbar.setMenuOpen(true); }, true},
        {"statistics while open", [&] { toolbar.setStreamStats(9000, 0, 60); }, true},
        {"same statistics again", [&] { toolbar.setStreamStats(9000, 0, 60); }, false},
        {"remaining time while open", [&] { presenter.refresh({1280, 720, 1.0f, 40}); }, true},
        {"hover", [&] { toolbar.hoveredRow = 3; }, true},
        {"codec", [&] { toolbar.codec = 2; }, true},
        {"disconnected", [&] { toolbar.disconnected = true; }, true},
        {"scale 1.21: boxes as at 1, larger text and logo", [&] { presenter.refresh({1280, 720, 1.21f, 40}); }, true},
        {"scale 1.22 draws like 1.21", [&] { presenter.refresh({1280, 720, 1.22f, 40}); }, false},
        {"window height that turns the menu upward", [&] { toolbar.y = 600; }, true},
        {"collapsing", [&] { toolbar.collapsed = true; }, true},
    };
    for (const Step& step : steps) {
        const uint64_t before = presenter.renders();
        step.change();
        presenter.refresh();
        EXPECT_EQ(presenter.renders() - before, step.renders ? 1u : 0u) << step.what;
    }
    // Each presenter render matches exactly one toolbar render.
    EXPECT_EQ(toolbar.snapshotCount(), presenter.renders());
    // (300, 600) is where the steps left the handle, and collapsing keeps it there.
    EXPECT_EQ(sink.position, std::optional(std::pair{300, 600})) << "the collapsed bar sits at the handle";
}

TEST(Rerender, RowModelOnlyRebuiltWhenTheTableChanges)
{
    StreamingToolbar toolbar;
    toolbar.setRebootAvailable(true);
    SurfacePtr s{toolbar.render()};
    // rowModelBuilds counts builds of the row model; the first render builds it.
    ASSERT_EQ(toolbar.rowModelBuilds(), 1u);
    for (int i = 0; i < 3; ++i) {
        toolbar.setMenuOpen(i % 2 == 0);
        s.reset(toolbar.render());
    }
    EXPECT_EQ(toolbar.rowModelBuilds(), 1u) << "toggling the menu keeps the model";
    toolbar.setMenuOpen(true);
    toolbar.setRebootConfirmation(true);
    s.reset(toolbar.render());
    // Switching to the confirmation rebuilds the model: 52 + 5 * 38 = 242 high.
    EXPECT_EQ(s->h, 52 + 5 * 38);
    toolbar.setRebootConfirmation(false);
    s.reset(toolbar.render());
    // Switching back, 52 + 15 * 38 = 622, is the third build.
    EXPECT_EQ(s->h, 52 + 15 * 38);
    EXPECT_EQ(toolbar.rowModelBuilds(), 3u) << "main to confirmation and back";
}

// --- snapshots -----------------------------------------------------------

QImage toImage(const SDL_Surface* surface)
{
    // ARGB8888 words are QImage's ARGB32 (not premultiplied).
    return QImage(static_cast<const uchar*>(surface->pixels), surface->w, surface->h, surface->pitch,
                  QImage::Format_ARGB32)
        .copy();
}

TEST(Snapshots, OpenAndClosedToolbarAsPng)
{
    const QString directory = QStringLiteral(KIVO_SCREENSHOT_DIR);
    // mkpath creates the directory together with any parents it needs.
    ASSERT_TRUE(QDir().mkpath(directory));
    StreamingToolbar toolbar;
    toolbar.setRebootAvailable(true);
    toolbar.remainingMinutes = 95;
    toolbar.codec = 2;
    toolbar.setStreamStats(8500, 20000, 60);
    // The closed surface is rendered before the menu opens, so each snapshot keeps its own state;
    // the statistics and codec show only in the open one.
    SurfacePtr closed{toolbar.render()};
    toolbar.setMenuOpen(true);
    toolbar.hoveredRow = 2;
    SurfacePtr open{toolbar.render()};
    ASSERT_TRUE(closed);
    ASSERT_TRUE(open);
    for (const auto& [name, surface] : {std::pair{"toolbar-closed.png", closed.get()}, {"toolbar-open.png", open.get()}}) {
        const QString path = directory + QLatin1Char('/') + QLatin1String(name);
        // toImage ends in copy(), so the image owns its pixels rather than pointing into the
        // surface.
        const QImage image = toImage(surface);
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        QImage back(path);
        ASSERT_FALSE(back.isNull()) << path.toStdString();
        EXPECT_EQ(back.size(), image.size());
        // Read back as ARGB32, the pixel at (20, 50) must be the same word as kStrip, so the PNG
        // keeps channel order and alpha.
        EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32).pixel(20, 50), 0xff9bacffu) << name;
    }
}

}
