#pragma once

// The stream window's side of the toolbar: refreshing it into the overlay's
// toolbar slot and routing the window's pointer to it (press, motion,
// release, drag). The session owns one ToolbarPresenter next to its
// StreamingToolbar and performs the action ids the presenter reports.
//
// Everything here runs on the stream window's event-loop thread.

#include "streaming/toolbar/streamingtoolbar.h"

#include <SDL.h>

#include <cstdint>
#include <optional>

namespace stream_toolbar {

// Where the rendered toolbar goes: the overlay's toolbar slot.
class ToolbarOverlaySink {
public:
    virtual ~ToolbarOverlaySink() = default;
    // Takes ownership of `surface`; null shows no toolbar.
    virtual void setToolbarSurface(SDL_Surface* surface) = 0;
    // Window position of the surface's top-left corner.
    virtual void setToolbarPosition(int x, int y) = 0;
};

// What the stream window knows at a refresh.
struct ToolbarEnvironment {
    int windowWidth = 0;  // 0 while there is no window
    int windowHeight = 0;
    std::optional<float> devicePixelRatio; // none without a primary screen
    int remainingMinutes = -1;
};

// The outcome of one pointer event.
struct ToolbarPointerResult {
    bool consumed = false;  // the event was over the toolbar and goes no further
    bool showArrow = false; // the pointer entered the toolbar: show the default cursor
    std::optional<int> action; // a menu action for the session to carry out
    // A drag ended on a known window size: the relative position to save.
    std::optional<std::pair<double, double>> savedPosition;
};

class ToolbarPresenter {
public:
    ToolbarPresenter(StreamingToolbar& toolbar, ToolbarOverlaySink& sink);

    // Brings the toolbar up to date and hands it to the sink. The picture is
    // rendered again only when something it shows changed; otherwise only
    // the position is passed on (when it moved).
    void refresh(const ToolbarEnvironment& environment);
    // Re-applies the last environment.
    void refresh() { refresh(m_environment); }

    // Places the handle at a saved relative position (fractions of the
    // window size) and refreshes; nothing without a known window size.
    void restorePosition(double relX, double relY);

    ToolbarPointerResult press(int px, int py, uint8_t button);
    ToolbarPointerResult motion(int px, int py);
    ToolbarPointerResult release(int px, int py);
    bool dragging() const { return m_press.has_value(); }

    // Pictures rendered so far.
    uint64_t renders() const { return m_renders; }

private:
    struct Press {
        int px;
        int py;
        int x;
        int y;
    };

    StreamingToolbar& m_toolbar;
    ToolbarOverlaySink& m_sink;
    ToolbarEnvironment m_environment;
    std::optional<StreamingToolbar::RenderKey> m_lastKey;
    std::optional<std::pair<int, int>> m_lastPosition;
    std::optional<Press> m_press;
    bool m_pointerInside = false;
    uint64_t m_renders = 0;
};

}
