/*
 * Connects the toolbar controller to the overlay sink and to the stream window's pointer events.
 * `refresh` copies what the window knows into the controller, passes the position on when it
 * changed, and renders a new surface only when the render key differs from the last successful
 * one. `press`, `motion` and `release` work as a small state machine: a press on the handle
 * records where the pointer and the toolbar were, motion then drags, and release either saves a
 * relative position or, for a short move, expands the collapsed bar or toggles the menu. Menu rows
 * are resolved on press and their action ids are returned to the session.
 */
#include "streaming/toolbar/toolbaroverlay.h"

#include <algorithm>

namespace stream_toolbar {

namespace {

// A release this close to its press (squared window units) is a click.
constexpr int kDragThresholdSquared = 25;

// Turns a fraction of the window extent into a window-unit coordinate, clamped so that the 52-unit
// handle stays inside; e.g. 0.9 of an extent of 400 gives 360, which is clamped to 348. An extent
// of 52 or less pins the result to 0, and so does a negative fraction.
int restoredEdge(double relative, int extent)
{
    const int limit = extent <= StreamingToolbar::kHandleSize ? 0 : extent - StreamingToolbar::kHandleSize;
    const int value = static_cast<int>(relative * extent);
    return std::max(0, std::min(value, limit));
}

}

ToolbarPresenter::ToolbarPresenter(StreamingToolbar& toolbar, ToolbarOverlaySink& sink)
    : m_toolbar(toolbar), m_sink(sink)
{
}

void ToolbarPresenter::refresh(const ToolbarEnvironment& environment)
{
    m_environment = environment;
    // The size is taken only when at least one side is known, so an environment without a window
    // keeps the last size instead of zeroing it.
    if (environment.windowWidth > 0 || environment.windowHeight > 0) {
        m_toolbar.windowWidth = environment.windowWidth;
        m_toolbar.windowHeight = environment.windowHeight;
    }
    // Without a device pixel ratio the previous scale stays in force.
    if (environment.devicePixelRatio) {
        m_toolbar.setScale(*environment.devicePixelRatio);
    }
    m_toolbar.remainingMinutes = environment.remainingMinutes;

    // The sink gets the top that `overlayTop` reports, not `y`; the pair is sent on the first
    // refresh and afterwards only when it differs from the last one sent.
    const std::pair<int, int> position{m_toolbar.x, m_toolbar.overlayTop()};
    if (m_lastPosition != position) {
        m_sink.setToolbarPosition(position.first, position.second);
        m_lastPosition = position;
    }
    // `m_lastKey` starts empty, so the first refresh always renders.
    StreamingToolbar::RenderKey key = m_toolbar.renderKey();
    if (m_lastKey == key) {
        return;
    }
    SDL_Surface* surface = m_toolbar.render();
    ++m_renders;
    // A failed render is not remembered, so the next refresh tries again.
    m_lastKey = surface != nullptr ? std::optional(std::move(key)) : std::nullopt;
    // The sink takes the surface even when it is null, which hides the toolbar until a later
    // render succeeds.
    m_sink.setToolbarSurface(surface);
}

void ToolbarPresenter::restorePosition(double relX, double relY)
{
    const int width = m_toolbar.windowWidth;
    const int height = m_toolbar.windowHeight;
    // A fraction means nothing without a size, so the position is left untouched.
    if (width <= 0 || height <= 0) {
        return;
    }
    m_toolbar.x = restoredEdge(relX, width);
    m_toolbar.y = restoredEdge(relY, height);
    // Re-applies the last environment, so the sink gets the new position and, if the key changed,
    // a new picture.
    refresh();
}

ToolbarPointerResult ToolbarPresenter::press(int px, int py, uint8_t button)
{
    ToolbarPointerResult result;
    // A press on the handle only starts a possible drag; whether it was a click is decided on
    // release from how far the pointer moved.
    if (m_toolbar.handleContains(px, py)) {
        m_press = Press{px, py, m_toolbar.x, m_toolbar.y};
        result.consumed = true;
        return result;
    }
    const int row = m_toolbar.rowAt(px, py);
    // Not a menu row: the event is still swallowed when it lands elsewhere on the toolbar.
    if (row < 0) {
        result.consumed = m_toolbar.contains(px, py);
        return result;
    }
    result.consumed = true;
    const int action = m_toolbar.actionAt(row);
    const bool left = button == SDL_BUTTON_LEFT;
    // Text rows and -1 are consumed but report nothing. Hide collapses the bar and closes the menu
    // before reporting, so the session sees it already collapsed. Ask and cancel only switch the
    // confirmation table, and only for the left button. Confirm is reported only for the left
    // button while a reboot is available. Every other row is reported for any button.
    switch (action) {
    case ToolbarAction::kText:
    case -1:
        break;
    case ToolbarAction::kHide:
        m_toolbar.collapsed = true;
        m_toolbar.setMenuOpen(false);
        refresh();
        result.action = action;
        break;
    case ToolbarAction::kRebootAsk:
    case ToolbarAction::kRebootCancel:
        if (left) {
            m_toolbar.setRebootConfirmation(action == ToolbarAction::kRebootAsk);
            refresh();
            result.action = action;
        }
        break;
    case ToolbarAction::kRebootConfirm:
        if (left && m_toolbar.rebootAvailable()) {
            result.action = action;
        }
        break;
    default:
        result.action = action;
        break;
    }
    return result;
}

ToolbarPointerResult ToolbarPresenter::motion(int px, int py)
{
    ToolbarPointerResult result;
    if (m_press) {
        // The toolbar keeps its offset from the pointer: a press at (30, 20) with the toolbar at
        // (10, 10), then a move to (130, 70), puts it at (110, 60). Nothing is clamped here.
        m_toolbar.x = px + m_press->x - m_press->px;
        m_toolbar.y = py + m_press->y - m_press->py;
        refresh();
        result.consumed = true;
        return result;
    }
    const bool inside = m_toolbar.contains(px, py);
    // True only for the event that crosses into the toolbar, not for every move inside it.
    result.showArrow = inside && !m_pointerInside;
    m_pointerInside = inside;
    // Hover is tracked only while the menu is open, and a refresh happens only when the row
    // changes, since the hovered row is part of the render key.
    if (m_toolbar.menuOpen()) {
        const int row = m_toolbar.rowAt(px, py);
        if (row != m_toolbar.hoveredRow) {
            m_toolbar.hoveredRow = row;
            refresh();
        }
    }
    result.consumed = inside;
    return result;
}

ToolbarPointerResult ToolbarPresenter::release(int px, int py)
{
    ToolbarPointerResult result;
    // A release without a handle press is only swallowed when it is over the toolbar.
    if (!m_press) {
        result.consumed = m_toolbar.contains(px, py);
        return result;
    }
    const Press press = *m_press;
    m_press.reset();
    result.consumed = true;
    const int dx = px - press.px;
    const int dy = py - press.py;
    // 25 squared units is a 5-unit move: dx 3, dy 4 gives 25 and counts as a drag, while dx 3, dy
    // 3 gives 18 and counts as a click.
    if (dx * dx + dy * dy >= kDragThresholdSquared) {
        const int width = m_toolbar.windowWidth;
        const int height = m_toolbar.windowHeight;
        if (width > 0 && height > 0) {
            // Saved as fractions for `restorePosition`; e.g. x 200 in a window 800 wide gives
            // 0.25.
            result.savedPosition = std::pair{static_cast<double>(m_toolbar.x) / width,
                                             static_cast<double>(m_toolbar.y) / height};
        }
    } else if (m_toolbar.collapsed) {
        // A click on the collapsed bar only expands it; the menu stays as it was.
        m_toolbar.collapsed = false;
    } else {
        m_toolbar.setMenuOpen(!m_toolbar.menuOpen());
    }
    refresh();
    return result;
}

}
