#pragma once

// The in-stream toolbar's controller: a 52 x 52 handle with the application
// logo that the stream window lays over the video, a menu of stream actions
// under or over it, and a collapsed 12-unit bar. It holds the toolbar's
// state, answers the stream window's hit tests (window units, half-open
// ranges), builds the menu rows and the status line and renders the toolbar
// offscreen into an SDL surface. It never touches the stream: menu rows only
// report action ids, which the session carries out.
//
// Everything here runs on the stream window's event-loop thread.

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo_toolbar {
struct StreamToolbarRow;
}

namespace stream_toolbar {

// Action ids of the menu rows; 0 to 15 are key-combination ids of the input
// handler.
namespace ToolbarAction {
constexpr int kText = -30;
constexpr int kPresetLow = -40;
constexpr int kPresetMedium = -41;
constexpr int kPresetHigh = -42;
constexpr int kCodecH264 = -50;
constexpr int kCodecH265 = -51;
constexpr int kCodecAv1 = -52;
constexpr int kHide = -20;
constexpr int kReconnect = -25;
constexpr int kRebootAsk = -60;
constexpr int kRebootCancel = -61;
constexpr int kRebootConfirm = -62;
constexpr int kQuit = 0;
constexpr int kToggleFullScreen = 2;
constexpr int kToggleSound = 5;
constexpr int kPasteText = 7;
constexpr int kSendAltTab = 12;
constexpr int kSendTaskManager = 14;
}

// The stream a bitrate preset row (-40, -41, -42) asks for.
struct ToolbarPreset {
    int fps;
    int bitrateKbps;
};
std::optional<ToolbarPreset> toolbarPreset(int actionId);

struct ToolbarMenuRow {
    const char* label; // UTF-8, or null for the status line
    int32_t actionId;
};

extern const ToolbarMenuRow kToolbarMenuRows[15];
extern const ToolbarMenuRow kToolbarRebootConfirmRows[5];
extern const int kToolbarSeparatorRows[7];

struct ToolbarWindowState;

class StreamingToolbar {
public:
    static constexpr int kHandleSize = 52;
    static constexpr int kCollapsedWidth = 12;
    static constexpr int kMenuWidth = 240;
    static constexpr int kDefaultRowHeight = 38;

    StreamingToolbar();
    ~StreamingToolbar();
    StreamingToolbar(const StreamingToolbar&) = delete;
    StreamingToolbar& operator=(const StreamingToolbar&) = delete;

    // Geometry and hit tests; none changes the state.
    int rowHeight() const;
    int rowCount() const;
    bool opensUpward() const;
    bool handleContains(int px, int py) const;
    bool contains(int px, int py) const;
    int rowAt(int px, int py) const;
    int actionAt(int row) const;
    int overlayTop() const;

    void setScale(float scale);
    void setMenuOpen(bool open);
    void setRebootAvailable(bool available);
    void setRebootConfirmation(bool confirmation);
    void setStreamStats(int bitrateKbps, int bitrateCapKbps, int fps);

    bool menuOpen() const { return m_menuOpen; }
    bool rebootAvailable() const { return m_rebootAvailable; }
    bool rebootConfirmation() const { return m_rebootConfirmation; }
    float scale() const { return m_scale; }

    // The status line of the menu's first row (UTF-8).
    std::string statusText() const;
    // The rows of the table in force, as the window draws them.
    std::vector<kivo_toolbar::StreamToolbarRow> menuRows() const;

    // Draws the toolbar as it now stands: a new ARGB8888 surface owned by the
    // caller, or null when rendering fails.
    SDL_Surface* render();
    // The logo alone, size x size pixels, for the stream window's icon; null
    // for a size of 0 or less.
    SDL_Surface* renderIcon(int size);

    // Everything that decides the picture `render` draws; equal keys draw
    // the same picture, so a caller may keep the previous surface.
    struct RenderKey {
        int unit = 0;
        int rowHeight = 0;
        int rowCount = 0;
        int fontSize = 0;
        int iconSize = 0;
        bool collapsed = false;
        bool menuOpen = false;
        bool opensUpward = false;
        bool disconnected = false;
        bool rebootConfirmation = false;
        int hoveredRow = -1;
        int codec = 0;
        std::string statusText; // only while the menu is open
        bool operator==(const RenderKey&) const = default;
    };
    RenderKey renderKey() const;

    // Snapshots taken so far (render and renderIcon), and row models built.
    uint64_t snapshotCount() const { return m_snapshotCount; }
    uint64_t rowModelBuilds() const { return m_rowModelBuilds; }
    // Whether the offscreen window exists yet.
    bool hasWindow() const { return m_window != nullptr; }

    // Written directly by the session.
    bool collapsed = false;
    int32_t hoveredRow = -1;
    int32_t x = 10;
    int32_t y = 10;
    int32_t windowWidth = 0;
    int32_t windowHeight = 0;
    int32_t remainingMinutes = -1;
    int32_t codec = 0;
    bool disconnected = false;

private:
    // The whole-pixel unit the boxes are drawn with, and the scale fonts and
    // icons follow.
    int unitPixels() const;
    float drawScale() const;
    ToolbarWindowState* ensureWindow();
    SDL_Surface* renderSurface(int width, int height);

    std::unique_ptr<ToolbarWindowState> m_window;
    bool m_menuOpen = false;
    float m_scale = 1.0f;
    int32_t m_bitrateKbps = 0;
    int32_t m_bitrateCapKbps = 0;
    int32_t m_fps = 0;
    bool m_rebootAvailable = false;
    bool m_rebootConfirmation = false;
    uint64_t m_snapshotCount = 0;
    uint64_t m_rowModelBuilds = 0;
};

}
