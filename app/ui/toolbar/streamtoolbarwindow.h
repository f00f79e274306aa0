#pragma once

// Typed interface of the in-stream toolbar window (streamtoolbarwindow.slint):
// a setter per property. The window is never shown; its owner sizes it and
// takes snapshots. UI thread only.

#include "ui/bridge/kivoui.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_toolbar {

// One menu row as the design draws it.
struct StreamToolbarRow {
    std::string label; // UTF-8; empty for the status-line row
    bool header = false;
    bool accent = false;
    bool separatorAbove = false;
    int codec = 0; // 0 none, 1 H.264, 2 H.265, 3 AV1
    bool operator==(const StreamToolbarRow&) const = default;
};

class StreamToolbarWindow {
public:
    // Builds the window on the current platform. Null when the design cannot
    // be loaded or the window cannot be created; `error` (may be null) then
    // says why.
    static std::shared_ptr<StreamToolbarWindow> create(kivo_ui::Status* error = nullptr);

    // What this class expects of its design.
    static const kivo_ui::DesignContract& contract();

    kivo_ui::Status set_icon_mode(bool value) const;
    kivo_ui::Status set_window_icon_size(int pixels) const;
    kivo_ui::Status set_scale(int pixelsPerUnit) const;
    kivo_ui::Status set_row_height(int units) const;
    kivo_ui::Status set_menu_font_family(std::string_view family) const;
    kivo_ui::Status set_menu_font_size(int pixels) const;
    kivo_ui::Status set_handle_icon_size(int pixels) const;
    kivo_ui::Status set_handle_icon_offset(int pixels) const;
    kivo_ui::Status set_collapsed(bool value) const;
    kivo_ui::Status set_menu_open(bool value) const;
    kivo_ui::Status set_opens_upward(bool value) const;
    kivo_ui::Status set_disconnected(bool value) const;
    kivo_ui::Status set_hovered_row(int row) const;
    kivo_ui::Status set_current_codec(int codec) const;
    kivo_ui::Status set_status_text(std::string_view text) const;
    // Replaces the row model with a new one holding `rows`.
    kivo_ui::Status set_rows(const std::vector<StreamToolbarRow>& rows) const;

    // The component with its window (size, snapshots).
    const kivo_ui::Component& window() const { return m_component; }

private:
    explicit StreamToolbarWindow(kivo_ui::Component component) : m_component(std::move(component)) {}

    kivo_ui::Status setValue(std::string_view property, const kivo_ui::Value& value) const;

    kivo_ui::Component m_component;
};

}
