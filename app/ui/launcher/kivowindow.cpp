/*
 * Binds the launcher's design to typed C++ calls: create() loads the design against contract(),
 * makes the component and hands it the four member models, and every later setter, getter and row
 * replacement goes through that component by property name. Row structs turn into bridge structure
 * values and back field by field, using the same dash-case names as the design. Setters pass any
 * failure to reportError and still return the status, so callers may ignore it. The two globals
 * are reached by global and property name, and the action and keys-back callbacks wrap
 * std::function handlers around the bridge's argument spans.
 */
#include "ui/launcher/kivowindow.h"

#include <cmath>
#include <utility>

namespace kivo_launcher {

namespace {

// Global names as the design declares them; each must match the global entries of contract() so
// loadChecked and setGlobal/getGlobal agree.
constexpr std::string_view kGamepadCombo = "GamepadCombo";
constexpr std::string_view kHoverTooltip = "HoverTooltip";

// A failed setter means the design and this class disagree, which the design
// tests rule out; it is reported, not returned to every caller's check.
kivo_ui::Status reported(kivo_ui::Status status, std::string_view what)
{
    if (!status.ok()) {
        kivo_ui::reportError("launcher window " + std::string(what) + ": " + status.message());
    }
    // The status is returned unchanged so a caller that does care can still branch on it.
    return status;
}

// A missing field or one that is not a string reads as "".
std::string textField(const kivo_ui::Value& row, std::string_view name)
{
    std::optional<kivo_ui::Value> field = row.field(name);
    return field ? field->toString().value_or("") : "";
}

// Gives `fallback` both when the field is missing and when it holds no boolean.
bool flagField(const kivo_ui::Value& row, std::string_view name, bool fallback = false)
{
    std::optional<kivo_ui::Value> field = row.field(name);
    return field ? field->toBool().value_or(fallback) : fallback;
}

// Rounds to nearest with halves away from zero: 2.5 becomes 3, -2.5 becomes -3; a missing or
// non-number field gives `fallback`.
int intField(const kivo_ui::Value& row, std::string_view name, int fallback)
{
    std::optional<kivo_ui::Value> field = row.field(name);
    std::optional<double> number = field ? field->toNumber() : std::nullopt;
    return number ? static_cast<int>(std::lround(*number)) : fallback;
}

}

kivo_ui::Value ItemRow::toValue() const
{
    kivo_ui::Value row = kivo_ui::Value::structure();
    // Field names must match those fromValue reads. The art field is an empty image when the
    // picture is empty, which also keeps *art.rgba from being read through a null pointer; a
    // failed image becomes a void field.
    row.with("id", kivo_ui::Value::string(id))
        .with("title", kivo_ui::Value::string(title))
        .with("detail", kivo_ui::Value::string(detail))
        .with("value", kivo_ui::Value::string(value))
        .with("action", kivo_ui::Value::string(action))
        .with("enabled", kivo_ui::Value::boolean(enabled))
        .with("active", kivo_ui::Value::boolean(active))
        .with("virtual-usb", kivo_ui::Value::boolean(virtualUsb))
        .with("art", art.empty() ? kivo_ui::Value::emptyImage()
                                 : kivo_ui::Value::image(art.width, art.height, *art.rgba));
    return row;
}

ItemRow ItemRow::fromValue(const kivo_ui::Value& value)
{
    // Starts from the struct defaults and overwrites each field with what the value holds.
    ItemRow row;
    row.id = textField(value, "id");
    row.title = textField(value, "title");
    row.detail = textField(value, "detail");
    row.value = textField(value, "value");
    row.action = textField(value, "action");
    row.enabled = flagField(value, "enabled");
    row.active = flagField(value, "active");
    row.virtualUsb = flagField(value, "virtual-usb");
    // Only the size survives the round trip; rgba stays null, so a read-back row's art is empty
    // and compares unequal to an original that carried pixels.
    if (const std::optional<kivo_ui::Value> art = value.field("art")) {
        if (const auto size = art->imageSize()) {
            row.art.width = size->first;
            row.art.height = size->second;
        }
    }
    return row;
}

kivo_ui::Value SettingRow::toValue() const
{
    // The options go in as a fresh nested model, one string row per option in their order; the
    // status of setRows is not checked here.
    kivo_ui::Model optionModel;
    std::vector<kivo_ui::Value> texts;
    texts.reserve(options.size());
    for (const std::string& option : options) {
        texts.push_back(kivo_ui::Value::string(option));
    }
    optionModel.setRows(texts);
    kivo_ui::Value row = kivo_ui::Value::structure();
    // tooltipMs and currentIndex travel as numbers (doubles) and come back through intField's
    // rounding.
    row.with("key", kivo_ui::Value::string(key))
        .with("label", kivo_ui::Value::string(label))
        .with("detail", kivo_ui::Value::string(detail))
        .with("description", kivo_ui::Value::string(description))
        .with("tooltip-ms", kivo_ui::Value::number(tooltipMs))
        .with("kind", kivo_ui::Value::string(kind))
        .with("value", kivo_ui::Value::string(value))
        .with("checked", kivo_ui::Value::boolean(checked))
        .with("enabled", kivo_ui::Value::boolean(enabled))
        .with("options", kivo_ui::Value::model(optionModel))
        .with("current-index", kivo_ui::Value::number(currentIndex));
    return row;
}

SettingRow SettingRow::fromValue(const kivo_ui::Value& value)
{
    SettingRow row;
    row.key = textField(value, "key");
    row.label = textField(value, "label");
    row.detail = textField(value, "detail");
    row.description = textField(value, "description");
    // A missing or non-number tooltip-ms reads as 0.
    row.tooltipMs = intField(value, "tooltip-ms", 0);
    row.kind = textField(value, "kind");
    row.value = textField(value, "value");
    row.checked = flagField(value, "checked");
    // A missing enabled field reads as false, not as the struct's default of true.
    row.enabled = flagField(value, "enabled", false);
    // A missing or non-number current-index reads as -1, the struct default.
    row.currentIndex = intField(value, "current-index", -1);
    // A non-string option still adds "", so positions stay aligned with current-index.
    if (std::optional<kivo_ui::Value> options = value.field("options")) {
        if (std::optional<kivo_ui::Model> model = options->toModel()) {
            for (size_t i = 0; i < model->rowCount(); i++) {
                std::optional<kivo_ui::Value> option = model->row(i);
                row.options.push_back(option ? option->toString().value_or("") : "");
            }
        }
    }
    return row;
}

const kivo_ui::DesignContract& KiVoWindow::contract()
{
    using kivo_ui::ValueType;
    // Built once on first call: design file, component name, typed properties, the callbacks, then
    // global properties as (global, name, type). loadChecked holds the design to it, and every
    // property name used below must appear here.
    static const kivo_ui::DesignContract contract{
        "launcher/kivowindow.slint",
        "KiVoWindow",
        {
            {"page", ValueType::String},
            {"logged-in", ValueType::Bool},
            {"user-name", ValueType::String},
            {"account-name", ValueType::String},
            {"start-hint", ValueType::String},
            {"status-text", ValueType::String},
            {"busy", ValueType::Bool},
            {"busy-cancel-text", ValueType::String},
            {"version-text", ValueType::String},
            {"setting-split", ValueType::Number},
            {"remember-id", ValueType::Bool},
            {"remember-password", ValueType::Bool},
            {"saved-id", ValueType::String},
            {"saved-password", ValueType::String},
            {"item-rows", ValueType::Model},
            {"notice-rows", ValueType::Model},
            {"setting-rows", ValueType::Model},
            {"saved-accounts", ValueType::Model},
            {"dialog-key", ValueType::String},
            {"dialog-title", ValueType::String},
            {"dialog-message", ValueType::String},
            {"dialog-accept-text", ValueType::String},
            {"dialog-cancel-text", ValueType::String},
            {"dialog-check-text", ValueType::String},
            {"dialog-checked", ValueType::Bool},
            {"dialog-input-placeholder", ValueType::String},
            {"dialog-input-text", ValueType::String},
            {"dialog-help-text", ValueType::String},
            {"dialog-requested", ValueType::Bool},
            {"login-open", ValueType::Bool},
            {"keep-offline", ValueType::Bool},
            {"notice-index", ValueType::Number},
            {"notice-closed", ValueType::Bool},
            {"tall-header", ValueType::Bool},
            {"notice-visible", ValueType::Bool},
            {"current-notice-index", ValueType::Number},
        },
        {"action", "keys-back"},
        {
            {kGamepadCombo, "dispatch-state", ValueType::Number},
            {kGamepadCombo, "tab-target", ValueType::String},
            {kGamepadCombo, "space-target", ValueType::String},
            {kHoverTooltip, "key", ValueType::String},
            {kHoverTooltip, "x", ValueType::Number},
            {kHoverTooltip, "y", ValueType::Number},
            {kHoverTooltip, "text", ValueType::String},
            {kHoverTooltip, "duration", ValueType::Number},
        },
    };
    return contract;
}

std::shared_ptr<KiVoWindow> KiVoWindow::create(kivo_ui::Status* error)
{
    // Each step runs only while the status is still ok, so the first failure's status is the one
    // handed back.
    kivo_ui::Definition definition;
    kivo_ui::Status status = kivo_ui::loadChecked(contract(), definition);
    kivo_ui::Component component;
    if (status.ok()) {
        status = definition.create(component);
    }
    std::shared_ptr<KiVoWindow> window;
    if (status.ok()) {
        // The constructor is private, so the window is made with new rather than make_shared.
        window.reset(new KiVoWindow(std::move(component)));
        // Hands each property a model value built from the member's handle; the window keeps the
        // member, so set_*_rows later change the shown rows without setting the property again.
        for (auto [name, model] : {std::pair{"item-rows", &window->m_itemRows},
                                   std::pair{"notice-rows", &window->m_noticeRows},
                                   std::pair{"setting-rows", &window->m_settingRows},
                                   std::pair{"saved-accounts", &window->m_savedAccounts}}) {
            // Binding stops at the first failure; the partly bound window is then released when
            // `window` goes out of scope on the null return.
            if (status.ok()) {
                status = window->m_component.set(name, kivo_ui::Value::model(*model));
            }
        }
    }
    // `error` is written only on failure and may be null.
    if (!status.ok()) {
        if (error != nullptr) {
            *error = status;
        }
        return nullptr;
    }
    return window;
}

kivo_ui::Status KiVoWindow::show() const
{
    // The icon is tried only after show succeeds; its failure is reported, while the status of
    // show is what returns.
    kivo_ui::Status status = m_component.show();
    if (status.ok()) {
        // The design names the logo as its icon, which the backend does not
        // apply by itself; a missing icon is no reason to fail the window.
        reported(m_component.applyIcon("kivo-logo"), "icon");
    }
    return status;
}

kivo_ui::Status KiVoWindow::setText(std::string_view property, std::string_view text) const
{
    // The property name doubles as the label in any reported error.
    return reported(m_component.set(property, kivo_ui::Value::string(text)), property);
}

kivo_ui::Status KiVoWindow::setFlag(std::string_view property, bool value) const
{
    return reported(m_component.set(property, kivo_ui::Value::boolean(value)), property);
}

kivo_ui::Status KiVoWindow::setInteger(std::string_view property, int value) const
{
    // The int is sent as a bridge number (a double).
    return reported(m_component.set(property, kivo_ui::Value::number(value)), property);
}

std::optional<std::string> KiVoWindow::text(std::string_view property) const
{
    kivo_ui::Value value;
    // Gives nullopt when the property cannot be read or holds another type.
    return m_component.get(property, value).ok() ? value.toString() : std::nullopt;
}

std::optional<bool> KiVoWindow::flag(std::string_view property) const
{
    kivo_ui::Value value;
    return m_component.get(property, value).ok() ? value.toBool() : std::nullopt;
}

std::optional<int> KiVoWindow::integer(std::string_view property) const
{
    kivo_ui::Value value;
    std::optional<double> number = m_component.get(property, value).ok() ? value.toNumber() : std::nullopt;
    // Rounds like intField, so 3.6 reads as 4 and 2.5 as 3.
    return number ? std::optional<int>(static_cast<int>(std::lround(*number))) : std::nullopt;
}

// Each setter writes the property of the same name in the contract; setText, setFlag and
// setInteger report any failure.
kivo_ui::Status KiVoWindow::set_page(std::string_view page) const { return setText("page", page); }
kivo_ui::Status KiVoWindow::set_logged_in(bool value) const { return setFlag("logged-in", value); }
kivo_ui::Status KiVoWindow::set_user_name(std::string_view text) const { return setText("user-name", text); }
kivo_ui::Status KiVoWindow::set_account_name(std::string_view text) const { return setText("account-name", text); }
kivo_ui::Status KiVoWindow::set_start_hint(std::string_view text) const { return setText("start-hint", text); }
kivo_ui::Status KiVoWindow::set_status_text(std::string_view text) const { return setText("status-text", text); }
kivo_ui::Status KiVoWindow::set_busy(bool value) const { return setFlag("busy", value); }
kivo_ui::Status KiVoWindow::set_busy_cancel_text(std::string_view text) const { return setText("busy-cancel-text", text); }
kivo_ui::Status KiVoWindow::set_version_text(std::string_view text) const { return setText("version-text", text); }
kivo_ui::Status KiVoWindow::set_setting_split(int value) const { return setInteger("setting-split", value); }
kivo_ui::Status KiVoWindow::set_remember_id(bool value) const { return setFlag("remember-id", value); }
kivo_ui::Status KiVoWindow::set_remember_password(bool value) const { return setFlag("remember-password", value); }
kivo_ui::Status KiVoWindow::set_saved_id(std::string_view text) const { return setText("saved-id", text); }
kivo_ui::Status KiVoWindow::set_saved_password(std::string_view text) const { return setText("saved-password", text); }
kivo_ui::Status KiVoWindow::set_dialog_key(std::string_view text) const { return setText("dialog-key", text); }
kivo_ui::Status KiVoWindow::set_dialog_title(std::string_view text) const { return setText("dialog-title", text); }
kivo_ui::Status KiVoWindow::set_dialog_message(std::string_view text) const { return setText("dialog-message", text); }
kivo_ui::Status KiVoWindow::set_dialog_accept_text(std::string_view text) const { return setText("dialog-accept-text", text); }
kivo_ui::Status KiVoWindow::set_dialog_cancel_text(std::string_view text) const { return setText("dialog-cancel-text", text); }
kivo_ui::Status KiVoWindow::set_dialog_check_text(std::string_view text) const { return setText("dialog-check-text", text); }
kivo_ui::Status KiVoWindow::set_dialog_checked(bool value) const { return setFlag("dialog-checked", value); }
kivo_ui::Status KiVoWindow::set_dialog_input_placeholder(std::string_view text) const
{
    return setText("dialog-input-placeholder", text);
}
kivo_ui::Status KiVoWindow::set_dialog_input_text(std::string_view text) const { return setText("dialog-input-text", text); }
kivo_ui::Status KiVoWindow::set_dialog_help_text(std::string_view text) const { return setText("dialog-help-text", text); }
kivo_ui::Status KiVoWindow::set_dialog_requested(bool value) const { return setFlag("dialog-requested", value); }
kivo_ui::Status KiVoWindow::set_login_open(bool value) const { return setFlag("login-open", value); }
kivo_ui::Status KiVoWindow::set_keep_offline(bool value) const { return setFlag("keep-offline", value); }
kivo_ui::Status KiVoWindow::set_notice_index(int value) const { return setInteger("notice-index", value); }
kivo_ui::Status KiVoWindow::set_notice_closed(bool value) const { return setFlag("notice-closed", value); }

// Converts every row first, then replaces all of them in one setRows call; strings become plain
// string rows, any other Row type must provide toValue().
template <typename Row>
static kivo_ui::Status replaceRows(const kivo_ui::Model& model, const std::vector<Row>& rows)
{
    std::vector<kivo_ui::Value> values;
    values.reserve(rows.size());
    for (const Row& row : rows) {
        if constexpr (std::is_same_v<Row, std::string>) {
            values.push_back(kivo_ui::Value::string(row));
        } else {
            values.push_back(row.toValue());
        }
    }
    // The member is reached through a const reference, so a copy is made to call the non-const
    // setRows on the same rows.
    kivo_ui::Model shared = model; // copies designate the same rows
    return shared.setRows(values);
}

kivo_ui::Status KiVoWindow::set_item_rows(const std::vector<ItemRow>& rows) const
{
    return reported(replaceRows(m_itemRows, rows), "item-rows");
}

kivo_ui::Status KiVoWindow::set_notice_rows(const std::vector<ItemRow>& rows) const
{
    return reported(replaceRows(m_noticeRows, rows), "notice-rows");
}

kivo_ui::Status KiVoWindow::set_setting_rows(const std::vector<SettingRow>& rows) const
{
    return reported(replaceRows(m_settingRows, rows), "setting-rows");
}

kivo_ui::Status KiVoWindow::set_saved_accounts(const std::vector<std::string>& names) const
{
    return reported(replaceRows(m_savedAccounts, names), "saved-accounts");
}

kivo_ui::Status KiVoWindow::set_dispatch_state(int state) const
{
    // The state goes to the GamepadCombo global as a number.
    return reported(m_component.setGlobal(kGamepadCombo, "dispatch-state", kivo_ui::Value::number(state)),
                    "dispatch-state");
}

// Truncates toward zero with static_cast, unlike integer(), which rounds: 2.7 reads as 2; an
// unreadable global reads as 0.
int KiVoWindow::dispatch_state() const
{
    kivo_ui::Value value;
    return m_component.getGlobal(kGamepadCombo, "dispatch-state", value).ok()
               ? static_cast<int>(value.toNumber().value_or(0))
               : 0;
}

kivo_ui::Status KiVoWindow::set_tab_target(std::string_view key) const
{
    return reported(m_component.setGlobal(kGamepadCombo, "tab-target", kivo_ui::Value::string(key)), "tab-target");
}

std::string KiVoWindow::tab_target() const
{
    kivo_ui::Value value;
    // An unreadable or non-string global reads as "".
    return m_component.getGlobal(kGamepadCombo, "tab-target", value).ok() ? value.toString().value_or("") : "";
}

kivo_ui::Status KiVoWindow::set_space_target(std::string_view key) const
{
    return reported(m_component.setGlobal(kGamepadCombo, "space-target", kivo_ui::Value::string(key)),
                    "space-target");
}

std::string KiVoWindow::space_target() const
{
    kivo_ui::Value value;
    return m_component.getGlobal(kGamepadCombo, "space-target", value).ok() ? value.toString().value_or("") : "";
}

// Each field is read on its own; one that cannot be read keeps its HoverTooltipState default, and
// `value` is only used after a successful read.
HoverTooltipState KiVoWindow::hover_tooltip() const
{
    HoverTooltipState state;
    kivo_ui::Value value;
    if (m_component.getGlobal(kHoverTooltip, "key", value).ok()) {
        state.key = value.toString().value_or("");
    }
    if (m_component.getGlobal(kHoverTooltip, "text", value).ok()) {
        state.text = value.toString().value_or("");
    }
    if (m_component.getGlobal(kHoverTooltip, "x", value).ok()) {
        state.x = value.toNumber().value_or(0);
    }
    if (m_component.getGlobal(kHoverTooltip, "y", value).ok()) {
        state.y = value.toNumber().value_or(0);
    }
    if (m_component.getGlobal(kHoverTooltip, "duration", value).ok()) {
        // The duration is truncated toward zero into milliseconds, 1500.9 giving 1500.
        state.durationMs = static_cast<int64_t>(value.toNumber().value_or(0));
    }
    return state;
}

kivo_ui::Status KiVoWindow::keep_key_focus() const
{
    // When something still holds the keys nothing is done and an ok status is returned.
    if (m_component.hasFocusItem()) {
        return {};
    }
    // Asks the design's own regain-key-focus function, with no arguments, to hand the keys back.
    return reported(m_component.invoke("regain-key-focus", {}), "regain the keys");
}

kivo_ui::Status KiVoWindow::clear_hover_tooltip() const
{
    // Calls the HoverTooltip global's clear function with no arguments.
    return reported(m_component.invokeGlobal(kHoverTooltip, "clear", {}), "clear the tooltip");
}

kivo_ui::Status KiVoWindow::on_keys_back(std::function<bool()> handler) const
{
    return reported(m_component.on("keys-back",
                                   [handler = std::move(handler)](std::span<const kivo_ui::Value>) {
                                       // The callback's arguments are ignored; an empty handler is
                                       // not called and the answer is false.
                                       return kivo_ui::Value::boolean(handler && handler());
                                   }),
                    "keys-back");
}

kivo_ui::Status KiVoWindow::on_action(ActionHandler handler) const
{
    return reported(m_component.on("action",
                                   [handler = std::move(handler)](std::span<const kivo_ui::Value> args) {
                                       if (handler) {
                                           // A missing or non-string argument reads as "", so a
                                           // call carrying only verb and id hands an empty value.
                                           auto arg = [&](size_t i) {
                                               return i < args.size() ? args[i].toString().value_or("") : "";
                                           };
                                           handler(arg(0), arg(1), arg(2));
                                       }
                                       // The action callback returns a void value to the design
                                       // whether or not a handler is set.
                                       return kivo_ui::Value();
                                   }),
                    "action");
}

}
