#pragma once

// The visible items of a window as the UI bridge lists them for tests:
// controls are found by the accessible labels the designs carry, and a walk
// over them reports text that is cut or outside its container and controls
// that lie under another element.

#include "ui/bridge/kivoui.h"
#include "elementlist.h"

#include <gtest/gtest.h>

namespace kivo_ui_test {

namespace detail {

inline std::vector<Element> listed(const kivo_ui::Status& status, const std::string& json)
{
    EXPECT_TRUE(status.ok()) << status.message();
    std::vector<Element> elements;
    EXPECT_TRUE(readElements(json, elements)) << "unreadable element list";
    return elements;
}

}

// The window's visible items in drawing order (an item's index is its place
// in the list); empty, with a test failure, when the bridge cannot list them.
inline std::vector<Element> elementsOf(const kivo_ui::Component& window)
{
    std::string json;
    const kivo_ui::Status status = window.elementsJson(json);
    return detail::listed(status, json);
}

// The items of the window's open popups (a drop-down's list), placed on
// the window; their indices are their own.
inline std::vector<Element> popupElementsOf(const kivo_ui::Component& window)
{
    std::string json;
    const kivo_ui::Status status = window.popupElementsJson(json);
    return detail::listed(status, json);
}

namespace detail {

struct Box {
    double left, top, right, bottom;
    bool empty() const { return right - left < 0.5 || bottom - top < 0.5; }
    double width() const { return right - left; }
    double height() const { return bottom - top; }
};

inline Box shownBox(const Element& e)
{
    return {std::max(e.x, e.clipX), std::max(e.y, e.clipY), std::min(e.right(), e.clipX + e.clipWidth),
            std::min(e.bottom(), e.clipY + e.clipHeight)};
}

inline Box overlap(const Box& a, const Box& b)
{
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

inline std::string describe(const Element& e)
{
    std::ostringstream out;
    out << e.kind << " #" << e.index;
    if (e.text) {
        out << " \"" << plainText(*e.text) << "\"";
    } else if (e.label) {
        out << " [" << plainText(*e.label) << "]";
    }
    out << " at " << e.x << "," << e.y << " " << e.width << "x" << e.height;
    return out.str();
}

// Where a text's letters lie in its box: its lines at their alignment.
inline Box inkBox(const Element& e)
{
    const double width = std::min(e.naturalWidth, e.width);
    const double height = std::min(e.neededHeight, e.height);
    const double left = e.halign == "center" ? e.x + (e.width - width) / 2
                        : e.halign == "right" ? e.right() - width
                                              : e.x;
    const double top = e.valign == "center" ? e.y + (e.height - height) / 2
                       : e.valign == "bottom" ? e.bottom() - height
                                              : e.y;
    return {left, top, left + width, top + height};
}

inline bool showsText(const Element& e)
{
    return e.kind == "text" && e.text && !plainText(*e.text).empty() && e.opacity > 0.01;
}

// Draws something that hides what lies under it or takes its clicks.
inline bool solid(const Element& e)
{
    if (e.opacity <= 0.01) {
        return false;
    }
    return ((e.kind == "rectangle" || e.kind == "image") && e.paints) || (e.kind == "touch" && e.enabled) ||
           showsText(e);
}

// The control an item belongs to: its parent (a button's body holds its
// label and its touch area side by side).
inline int controlOf(const Element& e) { return e.parent; }

// The scrolling list that clips an item, or null.
inline const Element* scrollerOf(const std::vector<Element>& elements, const Element& e)
{
    for (int at = e.parent; at >= 0; at = elements[size_t(at)].parent) {
        if (elements[size_t(at)].kind == "flickable") {
            return &elements[size_t(at)];
        }
    }
    return nullptr;
}

// What a user reads, presses or looks at: texts, controls and pictures.
inline bool mustShowWhole(const Element& e)
{
    return showsText(e) || (e.kind == "touch" && e.enabled && e.opacity > 0.01) ||
           (e.kind == "image" && e.opacity > 0.01);
}

}

// What a user would find cut or covered: no text, control or picture may be
// cut by its container, nor, in a scrolling list, be larger than the list's
// visible part (scrolling could never show it whole); each text must fit
// its own box and the nearest painted or clipping item around it, and no
// wrapped text may elide; no later-drawn item outside a control may cover
// the middle or a quarter of its touch area, nor a strip of a text, and no
// later-drawn painted box inside the text's own container (a hover box) a
// strip of the text. Items under a modal layer (a touch area over the
// whole window) are left out, but for drawings (a busy spinner): none may
// lie over a text that shows through what lies between them.
inline std::vector<std::string> layoutFaults(const std::vector<Element>& elements)
{
    using namespace detail;
    std::vector<std::string> faults;
    if (elements.empty()) {
        return faults;
    }
    const Element& window = elements.front();
    int modal = -1;
    for (const Element& e : elements) {
        if (e.kind == "touch" && e.enabled && e.opacity > 0.01 && e.x <= window.x + 0.5 && e.y <= window.y + 0.5 &&
            e.right() >= window.right() - 0.5 && e.bottom() >= window.bottom() - 0.5) {
            modal = e.index;
        }
    }
    constexpr double slack = 1.0;

    for (const Element& e : elements) {
        if (e.index <= modal || !mustShowWhole(e)) {
            continue;
        }
        const Box shown = shownBox(e);
        if (const Element* scroller = e.scrolled ? scrollerOf(elements, e) : nullptr) {
            // Scrolled out of view, or partly, is fine when scrolling can
            // show it whole.
            const Box view = shownBox(*scroller);
            if (e.width > view.width() + slack || e.height > view.height() + slack) {
                faults.push_back(describe(e) + ": larger than its scrolling list's " +
                                 std::to_string(int(view.width())) + "x" + std::to_string(int(view.height())));
            }
        } else if (shown.empty()) {
            faults.push_back(describe(e) + ": cut away by its container");
            continue;
        } else if (shown.left > e.x + slack || shown.top > e.y + slack || shown.right < e.right() - slack ||
                   shown.bottom < e.bottom() - slack) {
            faults.push_back(describe(e) + ": cut by its container");
        }
        if (!showsText(e)) {
            continue;
        }
        if (e.wrap == "none" && e.naturalWidth > e.width + slack) {
            faults.push_back(describe(e) + ": needs " + std::to_string(int(e.naturalWidth)) + " px wide" +
                             (e.elide ? " (elided)" : " (runs over)"));
        }
        if (e.wrap != "none" && e.neededHeight > e.height + slack) {
            faults.push_back(describe(e) + ": needs " + std::to_string(int(e.neededHeight)) + " px high");
        }
        if (e.wrap == "word" && e.longestWord > e.width + slack) {
            faults.push_back(describe(e) + ": a word needs " + std::to_string(int(e.longestWord)) + " px");
        }
        // The toolkit draws such a text as one line with dots for its
        // spaces and stacked ellipses, or as its last line only.
        if (e.wrap != "none" && e.elide) {
            faults.push_back(describe(e) + ": wrapped and elided");
        }
        // The nearest painted or clipping item around it holds it.
        for (int at = e.parent; at >= 0; at = elements[size_t(at)].parent) {
            const Element& holder = elements[size_t(at)];
            if (!((holder.kind == "rectangle" && holder.paints) || holder.clips) || holder.kind == "window") {
                continue;
            }
            if (e.x < holder.x - slack || e.y < holder.y - slack || e.right() > holder.right() + slack ||
                e.bottom() > holder.bottom() + slack) {
                faults.push_back(describe(e) + ": outside " + describe(holder));
            }
            break;
        }
    }

    for (const Element& e : elements) {
        const bool control = e.kind == "touch" && e.enabled && e.opacity > 0.01;
        if (e.index <= modal || !(control || showsText(e))) {
            continue;
        }
        const Box shown = shownBox(e);
        if (shown.empty() || e.index == modal) {
            continue;
        }
        for (size_t later = size_t(e.index) + 1; later < elements.size(); later++) {
            const Element& cover = elements[later];
            // A text is hidden by what paints over it; a control also by
            // what takes its clicks. Within its own container a text may
            // lie under its control's parts, but not under a painted box.
            const bool hides = solid(cover) && (control || cover.kind != "touch");
            const bool inside = isInside(elements, cover, controlOf(e));
            if (!hides || int(later) == modal) {
                continue;
            }
            if (inside) {
                const Box letters = overlap(inkBox(e), shownBox(cover));
                if (!control && cover.kind == "rectangle" && cover.paints && letters.width() >= 4 &&
                    letters.height() >= 4) {
                    faults.push_back(describe(e) + ": its letters under " + describe(cover));
                    break;
                }
                continue;
            }
            // A widget's face and label drawn over its own touch area lie
            // within its box.
            if (control && cover.x >= e.x - 0.5 && cover.y >= e.y - 0.5 && cover.right() <= e.right() + 0.5 &&
                cover.bottom() <= e.bottom() + 0.5) {
                continue;
            }
            const Box covered = overlap(shown, shownBox(cover));
            if (covered.empty()) {
                continue;
            }
            const double midX = (shown.left + shown.right) / 2;
            const double midY = (shown.top + shown.bottom) / 2;
            const bool middle = midX >= covered.left && midX <= covered.right && midY >= covered.top &&
                                midY <= covered.bottom;
            const bool quarter = covered.width() * covered.height() >= shown.width() * shown.height() / 4;
            const bool hit = control ? (middle || quarter) : (covered.width() >= 4 && covered.height() >= 4);
            if (hit) {
                faults.push_back(describe(e) + ": under " + describe(cover));
                break;
            }
        }
    }

    // Drawings over texts, modal layer or not: a text hides behind an
    // opaque box drawn between the two, else it shows through.
    for (const Element& drawing : elements) {
        if (drawing.kind != "path" || drawing.opacity <= 0.01) {
            continue;
        }
        const Box drawn = shownBox(drawing);
        for (const Element& e : elements) {
            if (e.index >= drawing.index || !showsText(e)) {
                continue;
            }
            const Box covered = overlap(shownBox(e), drawn);
            if (covered.width() < 4 || covered.height() < 4) {
                continue;
            }
            bool hidden = false;
            for (int between = e.index + 1; between < drawing.index && !hidden; between++) {
                const Element& box = elements[size_t(between)];
                const Box area = shownBox(box);
                hidden = box.kind == "rectangle" && box.paints && box.alpha >= 0.99 && box.opacity >= 0.99 &&
                         area.left <= covered.left && area.top <= covered.top && area.right >= covered.right &&
                         area.bottom >= covered.bottom;
            }
            if (!hidden) {
                faults.push_back(describe(drawing) + ": drawn over " + describe(e));
            }
        }
    }
    return faults;
}

}
