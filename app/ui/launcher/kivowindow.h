#pragma once

// Typed interface of the launcher window (kivowindow.slint): its rows, a
// setter and getter per property, the four models, the two globals and the
// `action` callback through which every command leaves the UI. UI thread
// only.

#include "ui/bridge/kivoui.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_launcher {

// A row's picture: RGBA pixels (8 bits per channel, not premultiplied,
// width * 4 bytes per row), shared between copies. Empty when none.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::shared_ptr<const std::vector<uint8_t>> rgba;

    bool empty() const { return width == 0 || height == 0 || !rgba; }
    bool operator==(const Picture&) const = default;
};

// A row of `item-rows` and `notice-rows`: activating it raises `action` with
// `id` and `value`.
struct ItemRow {
    std::string id;
    std::string title;
    std::string detail;
    std::string value;
    std::string action;
    bool enabled = false;
    bool active = false;
    bool virtualUsb = false;
    // A picture for the row; the launcher leaves it empty (app tiles show
    // the one embedded picture for every app and draw no per-app art). Read
    // back, only its size is known.
    Picture art {};

    bool operator==(const ItemRow&) const = default;
    kivo_ui::Value toValue() const;
    // Missing or mistyped fields read as empty / false.
    static ItemRow fromValue(const kivo_ui::Value& value);
};

// A row of `setting-rows`.
struct SettingRow {
    std::string key;
    std::string label;
    std::string detail;
    std::string description;
    int tooltipMs = 0;
    std::string kind;
    std::string value;
    bool checked = false;
    bool enabled = true;
    std::vector<std::string> options;
    int currentIndex = -1;

    bool operator==(const SettingRow&) const = default;
    kivo_ui::Value toValue() const;
    static SettingRow fromValue(const kivo_ui::Value& value);
};

// The hover tooltip request as the window holds it.
struct HoverTooltipState {
    std::string key;
    double x = 0;
    double y = 0;
    std::string text;
    int64_t durationMs = 0;
};

class KiVoWindow {
public:
    // Builds the window, hidden, on the current platform, with its four
    // models set. Null when the design cannot be loaded or the window cannot
    // be created; `error` (may be null) then says why.
    static std::shared_ptr<KiVoWindow> create(kivo_ui::Status* error = nullptr);

    // What this class expects of its design.
    static const kivo_ui::DesignContract& contract();

    // Texts are UTF-8.
    kivo_ui::Status set_page(std::string_view page) const;
    kivo_ui::Status set_logged_in(bool value) const;
    kivo_ui::Status set_user_name(std::string_view text) const;
    kivo_ui::Status set_account_name(std::string_view text) const;
    kivo_ui::Status set_start_hint(std::string_view text) const;
    kivo_ui::Status set_status_text(std::string_view text) const;
    kivo_ui::Status set_busy(bool value) const;
    kivo_ui::Status set_busy_cancel_text(std::string_view text) const;
    kivo_ui::Status set_version_text(std::string_view text) const;
    kivo_ui::Status set_setting_split(int value) const;
    kivo_ui::Status set_remember_id(bool value) const;
    kivo_ui::Status set_remember_password(bool value) const;
    kivo_ui::Status set_saved_id(std::string_view text) const;
    kivo_ui::Status set_saved_password(std::string_view text) const;
    kivo_ui::Status set_dialog_key(std::string_view text) const;
    kivo_ui::Status set_dialog_title(std::string_view text) const;
    kivo_ui::Status set_dialog_message(std::string_view text) const;
    kivo_ui::Status set_dialog_accept_text(std::string_view text) const;
    kivo_ui::Status set_dialog_cancel_text(std::string_view text) const;
    kivo_ui::Status set_dialog_check_text(std::string_view text) const;
    kivo_ui::Status set_dialog_checked(bool value) const;
    kivo_ui::Status set_dialog_input_placeholder(std::string_view text) const;
    kivo_ui::Status set_dialog_input_text(std::string_view text) const;
    kivo_ui::Status set_dialog_help_text(std::string_view text) const;
    kivo_ui::Status set_dialog_requested(bool value) const;
    kivo_ui::Status set_login_open(bool value) const;
    kivo_ui::Status set_keep_offline(bool value) const;
    kivo_ui::Status set_notice_index(int value) const;
    kivo_ui::Status set_notice_closed(bool value) const;

    // Any property by name, typed (empty when absent or mistyped).
    std::optional<std::string> text(std::string_view property) const;
    std::optional<bool> flag(std::string_view property) const;
    std::optional<int> integer(std::string_view property) const;

    std::string page() const { return text("page").value_or(""); }
    bool login_open() const { return flag("login-open").value_or(false); }
    bool keep_offline() const { return flag("keep-offline").value_or(false); }
    int notice_index() const { return integer("notice-index").value_or(0); }
    bool notice_closed() const { return flag("notice-closed").value_or(false); }
    int setting_split() const { return integer("setting-split").value_or(0); }
    // Derived by the window.
    bool tall_header() const { return flag("tall-header").value_or(false); }
    bool notice_visible() const { return flag("notice-visible").value_or(false); }
    int current_notice_index() const { return integer("current-notice-index").value_or(0); }

    // The models, set once at creation; change their rows.
    const kivo_ui::Model& item_rows() const { return m_itemRows; }
    const kivo_ui::Model& notice_rows() const { return m_noticeRows; }
    const kivo_ui::Model& setting_rows() const { return m_settingRows; }
    const kivo_ui::Model& saved_accounts() const { return m_savedAccounts; }
    // Replace a model's rows at once (one reset).
    kivo_ui::Status set_item_rows(const std::vector<ItemRow>& rows) const;
    kivo_ui::Status set_notice_rows(const std::vector<ItemRow>& rows) const;
    kivo_ui::Status set_setting_rows(const std::vector<SettingRow>& rows) const;
    kivo_ui::Status set_saved_accounts(const std::vector<std::string>& names) const;

    // GamepadCombo.
    kivo_ui::Status set_dispatch_state(int state) const;
    int dispatch_state() const;
    kivo_ui::Status set_tab_target(std::string_view key) const;
    std::string tab_target() const;
    kivo_ui::Status set_space_target(std::string_view key) const;
    std::string space_target() const;

    // Gives the keys back to the open dialog, the sign-in sheet's ID field
    // or the window's own keys when no shown element holds them any more
    // (the one that did went away with its row, or was hidden); nothing
    // otherwise.
    kivo_ui::Status keep_key_focus() const;

    // HoverTooltip.
    HoverTooltipState hover_tooltip() const;
    kivo_ui::Status clear_hover_tooltip() const;

    // action(verb, id, value).
    using ActionHandler = std::function<void(const std::string& verb, const std::string& id, const std::string& value)>;
    kivo_ui::Status on_action(ActionHandler handler) const;
    // keys-back(): true when the handler gave the keys back to the control
    // that held them before a dialog, the busy overlay or a stream.
    kivo_ui::Status on_keys_back(std::function<bool()> handler) const;

    // Shows the window with the application logo as its native icon.
    kivo_ui::Status show() const;

    // The component with its window (hide, maximise, keys, pointer,
    // snapshots, close requests).
    const kivo_ui::Component& window() const { return m_component; }

private:
    explicit KiVoWindow(kivo_ui::Component component) : m_component(std::move(component)) {}

    kivo_ui::Status setText(std::string_view property, std::string_view text) const;
    kivo_ui::Status setFlag(std::string_view property, bool value) const;
    kivo_ui::Status setInteger(std::string_view property, int value) const;

    kivo_ui::Component m_component;
    kivo_ui::Model m_itemRows;
    kivo_ui::Model m_noticeRows;
    kivo_ui::Model m_settingRows;
    kivo_ui::Model m_savedAccounts;
};

}
