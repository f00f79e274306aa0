/*
 * Wraps the loaded recovery dialog component in typed setters and callback registrations keyed by
 * the names declared below. create loads the design checked against contract(), so a design
 * missing one of those names or types fails there rather than at the first set. Every setter and
 * registration goes through a private helper that builds the Value, hands it to the component and
 * passes the status through reported, which logs failures.
 */
#include "ui/recovery/streamrecoverywindow.h"

#include <utility>

namespace kivo_recovery {

namespace {

// Each name serves both contract() and its setter or registration, so the checked design and the
// calls cannot name different properties.
constexpr std::string_view kPromptTitle = "prompt-title";
constexpr std::string_view kPromptMessage = "prompt-message";
constexpr std::string_view kAcceptText = "accept-text";
constexpr std::string_view kDismissText = "dismiss-text";
constexpr std::string_view kBusy = "busy";
constexpr std::string_view kScrollable = "scrollable";
constexpr std::string_view kFontFamily = "font-family";
constexpr std::string_view kAccepted = "accepted";
constexpr std::string_view kDismissed = "dismissed";

// A failed setter means the design and this class disagree, which the design
// tests rule out; it is reported, not returned to every caller's check.
kivo_ui::Status reported(kivo_ui::Status status, std::string_view what)
{
    // Only failures are logged; the status is still returned unchanged, so a caller that does
    // check it sees the same result.
    if (!status.ok()) {
        kivo_ui::reportError("recovery window " + std::string(what) + ": " + status.message());
    }
    return status;
}

}

const kivo_ui::DesignContract& StreamRecoveryWindow::contract()
{
    using kivo_ui::ValueType;
    // Built once as a function-local static and returned by reference; properties pair a name with
    // its value type, and the second list holds the two callback names.
    static const kivo_ui::DesignContract contract{
        "recovery/streamrecoverywindow.slint",
        "StreamRecoveryWindow",
        {
            {kPromptTitle, ValueType::String},
            {kPromptMessage, ValueType::String},
            {kAcceptText, ValueType::String},
            {kDismissText, ValueType::String},
            {kBusy, ValueType::Bool},
            {kScrollable, ValueType::Bool},
            {kFontFamily, ValueType::String},
        },
        {kAccepted, kDismissed},
        {},
    };
    return contract;
}

std::shared_ptr<StreamRecoveryWindow> StreamRecoveryWindow::create(kivo_ui::Status* error)
{
    kivo_ui::Definition definition;
    // A failed load skips component creation and keeps the load error, so the status reported to
    // the caller comes from the first step that failed.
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
    // The constructor is private, so the pointer is made with new here; std::make_shared could not
    // reach it.
    return std::shared_ptr<StreamRecoveryWindow>(new StreamRecoveryWindow(std::move(component)));
}

kivo_ui::Status StreamRecoveryWindow::show() const
{
    kivo_ui::Status status = m_component.show();
    if (status.ok()) {
        // The design names the logo as its icon, which the backend does not
        // apply by itself; a missing icon is no reason to fail the window.
        reported(m_component.applyIcon("kivo-logo"), "icon");
    }
    // The result is that of showing the window alone; an icon failure only reaches the log.
    return status;
}

kivo_ui::Status StreamRecoveryWindow::setText(std::string_view property, std::string_view text) const
{
    return reported(m_component.set(property, kivo_ui::Value::string(text)), property);
}

kivo_ui::Status StreamRecoveryWindow::setFlag(std::string_view property, bool value) const
{
    return reported(m_component.set(property, kivo_ui::Value::boolean(value)), property);
}

kivo_ui::Status StreamRecoveryWindow::onEvent(std::string_view callback, std::function<void()> handler) const
{
    return reported(m_component.on(callback,
                                   [handler = std::move(handler)](std::span<const kivo_ui::Value>) {
                                       if (handler) {
                                           handler();
                                       }
                                       return kivo_ui::Value();
                                   }),
                    callback);
}

kivo_ui::Status StreamRecoveryWindow::set_prompt_title(std::string_view text) const
{
    return setText(kPromptTitle, text);
}

kivo_ui::Status StreamRecoveryWindow::set_prompt_message(std::string_view text) const
{
    return setText(kPromptMessage, text);
}

kivo_ui::Status StreamRecoveryWindow::set_accept_text(std::string_view text) const
{
    return setText(kAcceptText, text);
}

kivo_ui::Status StreamRecoveryWindow::set_dismiss_text(std::string_view text) const
{
    return setText(kDismissText, text);
}

kivo_ui::Status StreamRecoveryWindow::set_busy(bool busy) const
{
    return setFlag(kBusy, busy);
}

kivo_ui::Status StreamRecoveryWindow::set_scrollable(bool scrollable) const
{
    return setFlag(kScrollable, scrollable);
}

kivo_ui::Status StreamRecoveryWindow::set_font_family(std::string_view family) const
{
    return setText(kFontFamily, family);
}

kivo_ui::Status StreamRecoveryWindow::on_accepted(std::function<void()> handler) const
{
    return onEvent(kAccepted, std::move(handler));
}

kivo_ui::Status StreamRecoveryWindow::on_dismissed(std::function<void()> handler) const
{
    return onEvent(kDismissed, std::move(handler));
}

}
