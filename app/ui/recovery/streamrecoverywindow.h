#pragma once

// Typed interface of the recovery dialog window (streamrecoverywindow.slint):
// a setter per property and a handler per callback. UI thread only.

#include "ui/bridge/kivoui.h"

#include <functional>
#include <memory>
#include <string_view>

namespace kivo_recovery {

class StreamRecoveryWindow {
public:
    // Builds the window, hidden, on the current platform. Null when the
    // design cannot be loaded or the window cannot be created; `error` (may
    // be null) then says why.
    static std::shared_ptr<StreamRecoveryWindow> create(kivo_ui::Status* error = nullptr);

    // What this class expects of its design.
    static const kivo_ui::DesignContract& contract();

    // Texts are UTF-8.
    kivo_ui::Status set_prompt_title(std::string_view text) const;
    kivo_ui::Status set_prompt_message(std::string_view text) const;
    kivo_ui::Status set_accept_text(std::string_view text) const;
    kivo_ui::Status set_dismiss_text(std::string_view text) const;
    kivo_ui::Status set_busy(bool busy) const;
    kivo_ui::Status set_scrollable(bool scrollable) const;
    kivo_ui::Status set_font_family(std::string_view family) const;

    kivo_ui::Status on_accepted(std::function<void()> handler) const;
    kivo_ui::Status on_dismissed(std::function<void()> handler) const;

    // Shows the window with the application logo as its native icon.
    kivo_ui::Status show() const;

    // The component with its window (hide, position, keys, snapshots).
    const kivo_ui::Component& window() const { return m_component; }

private:
    explicit StreamRecoveryWindow(kivo_ui::Component component) : m_component(std::move(component)) {}

    kivo_ui::Status setText(std::string_view property, std::string_view text) const;
    kivo_ui::Status setFlag(std::string_view property, bool value) const;
    kivo_ui::Status onEvent(std::string_view callback, std::function<void()> handler) const;

    kivo_ui::Component m_component;
};

}
