// The toolbar's offscreen rendering: the lazily created toolbar window with
// its row model, the push of the controller's state into the window's
// properties and the conversion of a snapshot into an SDL surface.

#include "streaming/toolbar/streamingtoolbar.h"

#include "ui/bridge/kivoui.h"
#include "ui/toolbar/streamtoolbarwindow.h"

#include <cmath>
#include <optional>

namespace stream_toolbar {

// The toolbar window of one controller, the row count of the model it holds
// (0 for none yet) and the values last pushed into it, so that a property is
// only written when its value changes.
struct ToolbarWindowState {
    // Created by `StreamToolbarWindow::create`; a state object is stored only once that succeeded.
    std::shared_ptr<kivo_toolbar::StreamToolbarWindow> window;
    // Compared with `rowCount()` in `ensureWindow`, so the model is rebuilt when the table in
    // force changes length.
    uint8_t rowCount = 0;
    // Each field is empty until its first write, so the first `render` or `renderIcon` sets every
    // property it touches.
    struct Pushed {
        std::optional<bool> iconMode;
        std::optional<int> windowIconSize;
        std::optional<int> scale;
        std::optional<int> rowHeight;
        std::optional<int> menuFontSize;
        std::optional<int> handleIconSize;
        std::optional<int> handleIconOffset;
        std::optional<bool> collapsed;
        std::optional<bool> menuOpen;
        std::optional<bool> opensUpward;
        std::optional<bool> disconnected;
        std::optional<int> hoveredRow;
        std::optional<int> currentCodec;
        std::optional<std::string> statusText;
    } pushed;
};

namespace {

// The process has chosen the offscreen platform for the toolbar.
bool g_platformChosen = false;

// Calls the setter only when nothing was written yet or the value differs, then records the value;
// the cache is updated whether or not the setter did anything.
template <typename T, typename Setter>
void push(std::optional<T>& last, const T& value, Setter setter)
{
    if (!last || *last != value) {
        setter(value);
        last = value;
    }
}

}

StreamingToolbar::StreamingToolbar() = default;
StreamingToolbar::~StreamingToolbar() = default;

float StreamingToolbar::drawScale() const
{
    // Below one pixel per unit the toolbar is still drawn at one, so it never
    // turns invisible while its hit areas stay live.
    return m_scale < 1.0f ? 1.0f : m_scale;
}

// Truncates, so boxes use whole pixels: a scale of 1.5 draws with 1 pixel per unit and 2.75 with
// 2, while fonts and icons follow the fractional scale.
int StreamingToolbar::unitPixels() const
{
    return static_cast<int>(drawScale());
}

// Mirrors the values `render` pushes, so equal keys mean no property would change. The status text
// joins the key only when the menu is open and not collapsed, the same case in which `render`
// pushes it; new stream stats on a closed menu therefore cause no render.
StreamingToolbar::RenderKey StreamingToolbar::renderKey() const
{
    RenderKey key;
    key.unit = unitPixels();
    key.rowHeight = rowHeight();
    key.rowCount = rowCount();
    // E.g. a scale of 1.5 gives font size 19 and icon size 66.
    key.fontSize = static_cast<int>(drawScale() * 13);
    key.iconSize = static_cast<int>(drawScale() * 44);
    key.collapsed = collapsed;
    key.menuOpen = m_menuOpen;
    key.opensUpward = opensUpward();
    key.disconnected = disconnected;
    key.rebootConfirmation = m_rebootConfirmation;
    key.hoveredRow = hoveredRow;
    key.codec = codec;
    if (m_menuOpen && !collapsed) {
        key.statusText = statusText();
    }
    return key;
}

ToolbarWindowState* StreamingToolbar::ensureWindow()
{
    if (!m_window) {
        // The flag is process-wide, so the offscreen platform is requested once even with several
        // controllers, and it is set whether or not the request took effect.
        if (!g_platformChosen) {
            // Fails when the process chose its platform already (a test
            // harness, say); the snapshot then tells whether it can render.
            kivo_ui::useOffscreenPlatform();
            g_platformChosen = true;
        }
        kivo_ui::Status error;
        auto window = kivo_toolbar::StreamToolbarWindow::create(&error);
        // `m_window` stays null, so the next render or icon request tries to create the window
        // again.
        if (!window) {
            kivo_ui::reportError("toolbar window: " + error.message());
            return nullptr;
        }
        m_window = std::make_unique<ToolbarWindowState>();
        m_window->window = std::move(window);
    }
    // The model is built on the first call and again whenever the row count changes, e.g. between
    // the normal and the reboot-confirmation tables; if `set_rows` fails the stored count stays,
    // so the next call tries again.
    const int wanted = rowCount();
    if (wanted != m_window->rowCount) {
        if (m_window->window->set_rows(menuRows()).ok()) {
            m_window->rowCount = static_cast<uint8_t>(wanted);
            ++m_rowModelBuilds;
        }
    }
    return m_window.get();
}

SDL_Surface* StreamingToolbar::render()
{
    const int s = unitPixels();
    if (s <= 0) {
        return nullptr;
    }
    const int height = rowHeight();
    const int rows = rowCount();
    // The window must exist before any property is pushed into it.
    ToolbarWindowState* state = ensureWindow();
    if (state == nullptr) {
        return nullptr;
    }
    const kivo_toolbar::StreamToolbarWindow& window = *state->window;
    auto& last = state->pushed;
    const float scale = drawScale();
    const int iconSize = static_cast<int>(scale * 44);
    // Switches back from icon mode, which `renderIcon` may have left on.
    push(last.iconMode, false, [&](bool v) { window.set_icon_mode(v); });
    push(last.scale, s, [&](int v) { window.set_scale(v); });
    push(last.rowHeight, height, [&](int v) { window.set_row_height(v); });
    push(last.menuFontSize, static_cast<int>(scale * 13), [&](int v) { window.set_menu_font_size(v); });
    push(last.handleIconSize, iconSize, [&](int v) { window.set_handle_icon_size(v); });
    // Centers the icon in the handle: at a scale of 2 the handle is 104 pixels and the icon 88, so
    // the offset is 8.
    push(last.handleIconOffset, (kHandleSize * s - iconSize) / 2, [&](int v) { window.set_handle_icon_offset(v); });
    push(last.collapsed, collapsed, [&](bool v) { window.set_collapsed(v); });
    push(last.menuOpen, m_menuOpen, [&](bool v) { window.set_menu_open(v); });
    push(last.opensUpward, opensUpward(), [&](bool v) { window.set_opens_upward(v); });
    push(last.disconnected, disconnected, [&](bool v) { window.set_disconnected(v); });
    push(last.hoveredRow, static_cast<int>(hoveredRow), [&](int v) { window.set_hovered_row(v); });
    push(last.currentCodec, static_cast<int>(codec), [&](int v) { window.set_current_codec(v); });

    // Surface sizes in pixels: collapsed 12s by 52s, closed 52s by 52s, open 240s wide by the
    // handle plus every row; e.g. s 1, row height 38 and 15 rows give 240 by 622.
    if (collapsed) {
        return renderSurface(kCollapsedWidth * s, kHandleSize * s);
    }
    if (!m_menuOpen) {
        return renderSurface(kHandleSize * s, kHandleSize * s);
    }
    // The status text is built and pushed only when it is shown.
    push(last.statusText, statusText(), [&](const std::string& v) { window.set_status_text(v); });
    return renderSurface(kMenuWidth * s, kHandleSize * s + s * height * rows);
}

// Shares the toolbar's window, so it turns on icon mode, which the next `render` turns off.
SDL_Surface* StreamingToolbar::renderIcon(int size)
{
    if (size <= 0) {
        return nullptr;
    }
    ToolbarWindowState* state = ensureWindow();
    if (state == nullptr) {
        return nullptr;
    }
    const kivo_toolbar::StreamToolbarWindow& window = *state->window;
    push(state->pushed.iconMode, true, [&](bool v) { window.set_icon_mode(v); });
    push(state->pushed.windowIconSize, size, [&](int v) { window.set_window_icon_size(v); });
    return renderSurface(size, size);
}

SDL_Surface* StreamingToolbar::renderSurface(int width, int height)
{
    // Relies on `m_window` existing; both callers have gone through `ensureWindow` first.
    const kivo_ui::Component& component = m_window->window->window();
    if (!component.setPhysicalSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height)).ok()) {
        return nullptr;
    }
    kivo_ui::Pixels pixels;
    // Counted per attempt, including snapshots that then fail.
    ++m_snapshotCount;
    // A snapshot of any other size is rejected, because the conversion below reads exactly width
    // by height pixels with rows of width * 4 bytes.
    if (!component.snapshot(pixels).ok() || pixels.empty() || pixels.width() != static_cast<uint32_t>(width)
        || pixels.height() != static_cast<uint32_t>(height)) {
        return nullptr;
    }
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    if (surface == nullptr) {
        return nullptr;
    }
    // The snapshot is read as ABGR8888 with tightly packed rows and written into the surface using
    // the surface's own pitch.
    if (SDL_ConvertPixels(width, height, SDL_PIXELFORMAT_ABGR8888, pixels.data(), width * 4,
                          SDL_PIXELFORMAT_ARGB8888, surface->pixels, surface->pitch)
        != 0) {
        // Freed on failure, so the caller never gets a half-filled surface.
        SDL_FreeSurface(surface);
        return nullptr;
    }
    // Blending lets the video show through the toolbar's transparent pixels.
    SDL_SetSurfaceBlendMode(surface, SDL_BLENDMODE_BLEND);
    return surface;
}

}
