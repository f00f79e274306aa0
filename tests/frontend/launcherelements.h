#pragma once

// The real launcher's window as its test listing shows it (the launcher
// answers on the local socket that KIVO_TEST_INSPECT_SOCKET names with the
// UI bridge's list of its visible items): the tests find the controls they
// click by their accessible labels, where the window has laid them out.

#include "ui/elementlist.h"

#include <QPoint>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcherelements {

// The launcher's visible items now; empty when it does not answer (yet).
std::vector<kivo_ui_test::Element> list(const QString& socket);

// Where a click on `control` lands in the window: the middle of its part
// that its containers leave shown, or nothing when none is.
std::optional<QPoint> clickPoint(const kivo_ui_test::Element& control);

// Waits (bounded) until the window shows an enabled control labelled
// `label` and returns its click point in the window; nothing, with
// `why` naming the label and the labels that were shown, when it does not.
std::optional<QPoint> waitForControl(const QString& socket, std::string_view label,
                                     std::chrono::milliseconds timeout, std::string& why);

// Waits (bounded) until no item labelled `label` is listed.
bool waitForNoLabel(const QString& socket, std::string_view label, std::chrono::milliseconds timeout);

// Waits (bounded) until the listing satisfies `shown`; false when it never
// did, with `last` the last listing looked at.
bool waitForListing(const QString& socket, const std::function<bool(const std::vector<kivo_ui_test::Element>&)>& shown,
                    std::chrono::milliseconds timeout, std::vector<kivo_ui_test::Element>* last = nullptr);

// The accessible name of the control that holds the keys; "<none>" when no
// listed item does.
std::string focusedName(const std::vector<kivo_ui_test::Element>& elements);

// Waits (bounded) until the control named `name` holds the keys; false when
// it never did, with `seen` naming the control that held them last.
bool waitForFocus(const QString& socket, std::string_view name, std::chrono::milliseconds timeout, std::string& seen);

}
