/*
 * Asks the running launcher for a listing of its visible elements over a local socket and decides
 * where, if anywhere, a labelled control can be clicked. Each call to list opens a new connection
 * and reads until the launcher closes it. The waiting functions list again inside QTest::qWaitFor
 * and pause kListSpacingMs after each failed attempt, so the Qt event loop keeps running while
 * they wait. A control is clickable only when it is listed, enabled and opaque, keeps at least one
 * pixel inside its clip, and no later enabled touch area outside it covers the chosen point.
 */
#include "frontend/launcherelements.h"

#include <QLocalSocket>
#include <QTest>

#include <algorithm>

namespace launcherelements {

using kivo_ui_test::Element;

namespace {

// Between two listings: the launcher lays out and lists its whole window
// for each, which is slow under the sanitizers.
constexpr int kListSpacingMs = 100;

// The enabled touch area drawn over `at` after `control` that is not part of
// it (a dialog's layer, say), or null.
const Element* coverOf(const std::vector<Element>& elements, const Element& control, const QPoint& at)
{
    // The scan starts right after control.index, taken as the control's position in elements; only
    // elements listed later can cover it.
    for (size_t later = size_t(control.index) + 1; later < elements.size(); later++) {
        const Element& e = elements[later];
        // Touch areas inside the control itself do not count. Opacity at or below 0.01 counts as
        // invisible. The point must lie in both the element's rectangle and its clip, and both are
        // half-open, so a point on the right or bottom edge is outside.
        if (e.kind == "touch" && e.enabled && e.opacity > 0.01 && !kivo_ui_test::isInside(elements, e, control.index) &&
            at.x() >= e.x && at.x() < e.right() && at.y() >= e.y && at.y() < e.bottom() &&
            at.x() >= e.clipX && at.x() < e.clipX + e.clipWidth && at.y() >= e.clipY &&
            at.y() < e.clipY + e.clipHeight) {
            return &e;
        }
    }
    return nullptr;
}

}

std::vector<Element> list(const QString& socket)
{
    QLocalSocket connection;
    connection.connectToServer(socket);
    // If no server answers within 2 s, for example before the launcher has started listening, the
    // result is empty, which callers treat as no listing.
    if (!connection.waitForConnected(2000)) {
        return {};
    }
    // The launcher closes the connection once the list is written.
    while (connection.state() == QLocalSocket::ConnectedState && connection.waitForReadyRead(10000)) {
    }
    std::vector<Element> elements;
    // A listing that cannot be parsed also yields empty, so a truncated answer counts as no
    // answer.
    if (!kivo_ui_test::readElements(connection.readAll().toStdString(), elements)) {
        return {};
    }
    return elements;
}

std::optional<QPoint> clickPoint(const Element& control)
{
    // The visible part is the element's rectangle intersected with its clip. For example, x 10 and
    // width 100 with clipX 50 and clipWidth 40 give left 50 and right 90, so the click lands at x
    // 70.
    const double left = std::max(control.x, control.clipX);
    const double top = std::max(control.y, control.clipY);
    const double right = std::min(control.right(), control.clipX + control.clipWidth);
    const double bottom = std::min(control.bottom(), control.clipY + control.clipHeight);
    // If less than one pixel of width or height is left, there is no point to click.
    if (right - left < 1 || bottom - top < 1) {
        return std::nullopt;
    }
    return QPoint(int((left + right) / 2), int((top + bottom) / 2));
}

std::optional<QPoint> waitForControl(const QString& socket, std::string_view label,
                                     std::chrono::milliseconds timeout, std::string& why)
{
    std::vector<Element> last;
    std::optional<QPoint> found;
    // Holds the reason the latest attempt failed, for the timeout message.
    std::string state = "not listed";
    const bool shown = QTest::qWaitFor(
        [&] {
            last = list(socket);
            // Cleared on every attempt, so a point from an earlier listing is never returned.
            found.reset();
            const Element* control = kivo_ui_test::controlByLabel(last, label);
            if (!control) {
                state = "not listed";
            } else if (!control->enabled || control->opacity <= 0.01) {
                state = "disabled or transparent";
            } else if (!(found = clickPoint(*control))) {
                state = "cut away by its container";
            } else if (const Element* cover = coverOf(last, *control, *found)) {
                state = "under touch area #" + std::to_string(cover->index);
                // The point is covered, so it is dropped and the wait goes on.
                found.reset();
            }
            if (!found) {
                // The pause comes only after a failure, so a success returns at once; qWait keeps
                // processing events while it pauses.
                QTest::qWait(kListSpacingMs);
            }
            return found.has_value();
        },
        int(timeout.count()));
    // After a timeout, found is empty and the message uses the last listing and the last reason.
    if (!shown) {
        why = "no control labelled \"" + std::string(label) + "\" to click in the launcher's window (" + state +
              "); labels shown: " + (last.empty() ? std::string("(no listing)") : kivo_ui_test::labelsOf(last));
    }
    return found;
}

bool waitForNoLabel(const QString& socket, std::string_view label, std::chrono::milliseconds timeout)
{
    // An empty listing never satisfies waitForListing, so a launcher that does not answer is not
    // mistaken for one that shows no such label.
    return waitForListing(
        socket, [label](const std::vector<Element>& elements) { return kivo_ui_test::findByLabel(elements, label).empty(); },
        timeout);
}

bool waitForListing(const QString& socket, const std::function<bool(const std::vector<Element>&)>& shown,
                    std::chrono::milliseconds timeout, std::vector<Element>* last)
{
    return QTest::qWaitFor(
        [&] {
            const std::vector<Element> elements = list(socket);
            // An empty listing fails here whatever shown would say about it.
            const bool seen = !elements.empty() && shown(elements);
            // Only non-empty listings replace *last, so a failed connection late in the wait does
            // not erase the last real listing.
            if (last && !elements.empty()) {
                *last = elements;
            }
            if (!seen) {
                QTest::qWait(kListSpacingMs);
            }
            return seen;
        },
        int(timeout.count()));
}

std::string focusedName(const std::vector<Element>& elements)
{
    const Element* focused = kivo_ui_test::focusedElement(elements);
    return focused ? kivo_ui_test::accessibleName(elements, *focused) : "<none>";
}

bool waitForFocus(const QString& socket, std::string_view name, std::chrono::milliseconds timeout, std::string& seen)
{
    std::vector<Element> last;
    const bool found = waitForListing(
        socket, [name](const std::vector<Element>& elements) { return focusedName(elements) == name; }, timeout, &last);
    seen = focusedName(last);
    return found;
}

}
