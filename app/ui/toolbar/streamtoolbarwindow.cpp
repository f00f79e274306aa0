/*
 * Wraps the loaded toolbar component in one typed setter per property. Each setter converts its
 * argument to a Value and hands it to the component through setValue, which logs any failure under
 * the property name. create loads the design checked against contract(), which declares every
 * property with its type and no callbacks, so a mismatch stops creation instead of surfacing at a
 * later set. set_rows is the one setter that builds structured data: it turns the row structs into
 * a fresh model before assigning it.
 */
#include "ui/toolbar/streamtoolbarwindow.h"

#include <utility>

namespace kivo_toolbar {

namespace {

// The same constant names a property in contract() and in its setter, so the checked design and
// the calls stay in step.
constexpr std::string_view kIconMode = "icon-mode";
constexpr std::string_view kWindowIconSize = "window-icon-size";
constexpr std::string_view kScale = "scale";
constexpr std::string_view kRowHeight = "row-height";
constexpr std::string_view kMenuFontFamily = "menu-font-family";
constexpr std::string_view kMenuFontSize = "menu-font-size";
constexpr std::string_view kHandleIconSize = "handle-icon-size";
constexpr std::string_view kHandleIconOffset = "handle-icon-offset";
constexpr std::string_view kCollapsed = "collapsed";
constexpr std::string_view kMenuOpen = "menu-open";
constexpr std::string_view kOpensUpward = "opens-upward";
constexpr std::string_view kDisconnected = "disconnected";
constexpr std::string_view kHoveredRow = "hovered-row";
constexpr std::string_view kCurrentCodec = "current-codec";
constexpr std::string_view kStatusText = "status-text";
constexpr std::string_view kRows = "rows";

// A failed setter means the design and this class disagree, which the design
// tests rule out; it is reported, not returned to every caller's check.
kivo_ui::Status reported(kivo_ui::Status status, std::string_view what)
{
    // Only failures are logged; the status is returned unchanged either way.
    if (!status.ok()) {
        kivo_ui::reportError("toolbar window " + std::string(what) + ": " + status.message());
    }
    return status;
}

}

const kivo_ui::DesignContract& StreamToolbarWindow::contract()
{
    using kivo_ui::ValueType;
    // Built once on first use and shared by every create call; kRows is declared as a Model, the
    // only property that is not a plain value, and both lists after the properties are empty.
    static const kivo_ui::DesignContract contract{
        "toolbar/streamtoolbarwindow.slint",
        "StreamToolbarWindow",
        {
            {kIconMode, ValueType::Bool},
            {kWindowIconSize, ValueType::Number},
            {kScale, ValueType::Number},
            {kRowHeight, ValueType::Number},
            {kMenuFontFamily, ValueType::String},
            {kMenuFontSize, ValueType::Number},
            {kHandleIconSize, ValueType::Number},
            {kHandleIconOffset, ValueType::Number},
            {kCollapsed, ValueType::Bool},
            {kMenuOpen, ValueType::Bool},
            {kOpensUpward, ValueType::Bool},
            {kDisconnected, ValueType::Bool},
            {kHoveredRow, ValueType::Number},
            {kCurrentCodec, ValueType::Number},
            {kStatusText, ValueType::String},
            {kRows, ValueType::Model},
        },
        {},
        {},
    };
    return contract;
}

std::shared_ptr<StreamToolbarWindow> StreamToolbarWindow::create(kivo_ui::Status* error)
{
    kivo_ui::Definition definition;
    // A failed load skips component creation, so the error handed back comes from the first step
    // that failed; error is written only when it is non-null.
    kivo_ui::Status status = kivo_ui::loadChecked(contract(), definition);
    kivo_ui::Component component;
    if (status.ok()) {
        status = definition.create(component);
    }
    if (!status.ok()) {
        if (error != nullptr) {
            *error = status;
        }
        return nullptr;
    }
    // The constructor is private, so std::make_shared cannot be used here.
    return std::shared_ptr<StreamToolbarWindow>(new StreamToolbarWindow(std::move(component)));
}

kivo_ui::Status StreamToolbarWindow::setValue(std::string_view property, const kivo_ui::Value& value) const
{
    return reported(m_component.set(property, value), property);
}

kivo_ui::Status StreamToolbarWindow::set_icon_mode(bool value) const
{
    return setValue(kIconMode, kivo_ui::Value::boolean(value));
}

kivo_ui::Status StreamToolbarWindow::set_window_icon_size(int pixels) const
{
    // The int becomes a number Value as is; nothing here checks its range.
    return setValue(kWindowIconSize, kivo_ui::Value::number(pixels));
}

kivo_ui::Status StreamToolbarWindow::set_scale(int pixelsPerUnit) const
{
    return setValue(kScale, kivo_ui::Value::number(pixelsPerUnit));
}

kivo_ui::Status StreamToolbarWindow::set_row_height(int units) const
{
    return setValue(kRowHeight, kivo_ui::Value::number(units));
}

kivo_ui::Status StreamToolbarWindow::set_menu_font_family(std::string_view family) const
{
    return setValue(kMenuFontFamily, kivo_ui::Value::string(family));
}

kivo_ui::Status StreamToolbarWindow::set_menu_font_size(int pixels) const
{
    return setValue(kMenuFontSize, kivo_ui::Value::number(pixels));
}

kivo_ui::Status StreamToolbarWindow::set_handle_icon_size(int pixels) const
{
    return setValue(kHandleIconSize, kivo_ui::Value::number(pixels));
}

kivo_ui::Status StreamToolbarWindow::set_handle_icon_offset(int pixels) const
{
    return setValue(kHandleIconOffset, kivo_ui::Value::number(pixels));
}

kivo_ui::Status StreamToolbarWindow::set_collapsed(bool value) const
{
    return setValue(kCollapsed, kivo_ui::Value::boolean(value));
}

kivo_ui::Status StreamToolbarWindow::set_menu_open(bool value) const
{
    return setValue(kMenuOpen, kivo_ui::Value::boolean(value));
}

kivo_ui::Status StreamToolbarWindow::set_opens_upward(bool value) const
{
    return setValue(kOpensUpward, kivo_ui::Value::boolean(value));
}

kivo_ui::Status StreamToolbarWindow::set_disconnected(bool value) const
{
    return setValue(kDisconnected, kivo_ui::Value::boolean(value));
}

kivo_ui::Status StreamToolbarWindow::set_hovered_row(int row) const
{
    return setValue(kHoveredRow, kivo_ui::Value::number(row));
}

kivo_ui::Status StreamToolbarWindow::set_current_codec(int codec) const
{
    return setValue(kCurrentCodec, kivo_ui::Value::number(codec));
}

kivo_ui::Status StreamToolbarWindow::set_status_text(std::string_view text) const
{
    return setValue(kStatusText, kivo_ui::Value::string(text));
}

kivo_ui::Status StreamToolbarWindow::set_rows(const std::vector<StreamToolbarRow>& rows) const
{
    std::vector<kivo_ui::Value> values;
    // One struct Value per row, in the same order, so row i of the model is rows[i].
    values.reserve(rows.size());
    for (const StreamToolbarRow& row : rows) {
        kivo_ui::Value value = kivo_ui::Value::structure();
        // The field names must match the row struct the design declares, since each is set by
        // name; separatorAbove is written as separator-above, like the property names.
        value.with("label", kivo_ui::Value::string(row.label))
            .with("header", kivo_ui::Value::boolean(row.header))
            .with("accent", kivo_ui::Value::boolean(row.accent))
            .with("separator-above", kivo_ui::Value::boolean(row.separatorAbove))
            .with("codec", kivo_ui::Value::number(row.codec));
        values.push_back(std::move(value));
    }
    kivo_ui::Model model;
    // A model that rejects the rows is logged under the rows property, and the design keeps its
    // previous model because the property is never set.
    kivo_ui::Status status = model.setRows(values);
    if (!status.ok()) {
        return reported(status, kRows);
    }
    // Each call assigns a newly built model rather than editing the previous one, so rows not in
    // this vector do not survive.
    return setValue(kRows, kivo_ui::Value::model(model));
}

}
