#pragma once

// The visible items of a window as the UI bridge lists them for tests:
// controls are found by the accessible labels the designs carry, and a walk
// over them reports text that is cut or outside its container and controls
// that lie under another element.

#include "ui/bridge/kivoui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_ui_test {

struct Element {
    int index = -1;
    int parent = -1;
    std::string kind; // "text", "touch", "rectangle", "image", "focus", ...
    double x = 0, y = 0, width = 0, height = 0;
    double clipX = 0, clipY = 0, clipWidth = 0, clipHeight = 0;
    bool scrolled = false; // a scrolling list clips it
    bool clips = false;
    double opacity = 1;
    bool paints = false;  // rectangles and pictures
    bool enabled = false; // touch areas
    std::optional<std::string> label;
    std::optional<std::string> text; // as shown (word joiners included)
    std::string wrap;
    bool elide = false;
    double naturalWidth = 0, longestWord = 0, neededHeight = 0;

    double right() const { return x + width; }
    double bottom() const { return y + height; }
    double centreX() const { return x + width / 2; }
    double centreY() const { return y + height / 2; }
};

// `text` without the word joiners that wrapped texts show between letters.
inline std::string plainText(std::string_view text)
{
    static constexpr std::string_view joiner = "\xE2\x81\xA0"; // U+2060
    std::string plain;
    for (size_t i = 0; i < text.size();) {
        if (text.substr(i, joiner.size()) == joiner) {
            i += joiner.size();
        } else {
            plain.push_back(text[i++]);
        }
    }
    return plain;
}

namespace detail {

// The bridge writes a flat array of flat objects: strings, numbers, booleans.
class ElementReader {
public:
    explicit ElementReader(std::string_view json) : m_json(json) {}

    bool read(std::vector<Element>& out)
    {
        skip();
        if (!take('[')) {
            return false;
        }
        skip();
        if (take(']')) {
            return true;
        }
        do {
            Element element;
            if (!object(element)) {
                return false;
            }
            out.push_back(std::move(element));
            skip();
        } while (take(','));
        return take(']');
    }

private:
    void skip()
    {
        while (m_at < m_json.size() && std::isspace(static_cast<unsigned char>(m_json[m_at]))) {
            m_at++;
        }
    }
    bool take(char c)
    {
        skip();
        if (m_at < m_json.size() && m_json[m_at] == c) {
            m_at++;
            return true;
        }
        return false;
    }
    static void appendUtf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out.push_back(char(code));
        } else if (code < 0x800) {
            out.push_back(char(0xC0 | (code >> 6)));
            out.push_back(char(0x80 | (code & 0x3F)));
        } else {
            out.push_back(char(0xE0 | (code >> 12)));
            out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(char(0x80 | (code & 0x3F)));
        }
    }
    bool string(std::string& out)
    {
        if (!take('"')) {
            return false;
        }
        while (m_at < m_json.size()) {
            const char c = m_json[m_at++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_at >= m_json.size()) {
                return false;
            }
            const char escaped = m_json[m_at++];
            if (escaped == 'n') {
                out.push_back('\n');
            } else if (escaped == 'u' && m_at + 4 <= m_json.size()) {
                appendUtf8(out, unsigned(std::stoul(std::string(m_json.substr(m_at, 4)), nullptr, 16)));
                m_at += 4;
            } else {
                out.push_back(escaped);
            }
        }
        return false;
    }
    bool object(Element& e)
    {
        if (!take('{')) {
            return false;
        }
        do {
            std::string key;
            if (!string(key) || !take(':')) {
                return false;
            }
            skip();
            if (m_at < m_json.size() && m_json[m_at] == '"') {
                std::string value;
                if (!string(value)) {
                    return false;
                }
                if (key == "kind") {
                    e.kind = value;
                } else if (key == "label") {
                    e.label = value;
                } else if (key == "text") {
                    e.text = value;
                } else if (key == "wrap") {
                    e.wrap = value;
                }
                continue;
            }
            const size_t end = m_json.find_first_of(",}", m_at);
            if (end == std::string_view::npos) {
                return false;
            }
            const std::string token(m_json.substr(m_at, end - m_at));
            m_at = end;
            const bool flag = token == "true";
            const double number = (token == "true" || token == "false") ? 0 : std::strtod(token.c_str(), nullptr);
            if (key == "index") e.index = int(number);
            else if (key == "parent") e.parent = int(number);
            else if (key == "x") e.x = number;
            else if (key == "y") e.y = number;
            else if (key == "width") e.width = number;
            else if (key == "height") e.height = number;
            else if (key == "clipX") e.clipX = number;
            else if (key == "clipY") e.clipY = number;
            else if (key == "clipWidth") e.clipWidth = number;
            else if (key == "clipHeight") e.clipHeight = number;
            else if (key == "scrolled") e.scrolled = flag;
            else if (key == "clips") e.clips = flag;
            else if (key == "opacity") e.opacity = number;
            else if (key == "paints") e.paints = flag;
            else if (key == "enabled") e.enabled = flag;
            else if (key == "elide") e.elide = flag;
            else if (key == "naturalWidth") e.naturalWidth = number;
            else if (key == "longestWord") e.longestWord = number;
            else if (key == "neededHeight") e.neededHeight = number;
        } while (take(','));
        return take('}');
    }

    std::string_view m_json;
    size_t m_at = 0;
};

}

// The window's visible items in drawing order (an item's index is its place
// in the list); empty, with a test failure, when the bridge cannot list them.
inline std::vector<Element> elementsOf(const kivo_ui::Component& window)
{
    std::string json;
    const kivo_ui::Status status = window.elementsJson(json);
    EXPECT_TRUE(status.ok()) << status.message();
    std::vector<Element> elements;
    EXPECT_TRUE(detail::ElementReader(json).read(elements)) << "unreadable element list";
    return elements;
}

inline bool isInside(const std::vector<Element>& elements, const Element& e, int ancestor)
{
    for (int at = e.index; at >= 0; at = elements[size_t(at)].parent) {
        if (at == ancestor) {
            return true;
        }
    }
    return false;
}

// Items whose accessible label (joiners left out) is `label`, optionally
// of one kind only.
inline std::vector<const Element*> findByLabel(const std::vector<Element>& elements, std::string_view label,
                                               std::string_view kind = {})
{
    std::vector<const Element*> found;
    for (const Element& e : elements) {
        if (e.label && plainText(*e.label) == label && (kind.empty() || e.kind == kind)) {
            found.push_back(&e);
        }
    }
    return found;
}

// The touch area through which the control labelled `label` is clicked: the
// labelled item's own or the one inside it. Null when there is none.
inline const Element* controlByLabel(const std::vector<Element>& elements, std::string_view label)
{
    for (const Element* labelled : findByLabel(elements, label)) {
        if (labelled->kind == "touch") {
            return labelled;
        }
        for (const Element& e : elements) {
            if (e.kind == "touch" && e.index > labelled->index && isInside(elements, e, labelled->index)) {
                return &e;
            }
        }
    }
    return nullptr;
}

// Texts whose shown text (joiners left out) is `text`.
inline std::vector<const Element*> findByText(const std::vector<Element>& elements, std::string_view text)
{
    std::vector<const Element*> found;
    for (const Element& e : elements) {
        if (e.kind == "text" && e.text && plainText(*e.text) == text) {
            found.push_back(&e);
        }
    }
    return found;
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

}

// What a user would find cut or covered: each text must fit its own box and
// the nearest painted or clipping item around it (unless a scrolling list
// clips it), and no later-drawn item outside a control may cover the
// middle or a quarter of its touch area, nor a strip of a text. Items under a modal
// layer (a touch area over the whole window) are left out.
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
        if (e.index <= modal || !showsText(e)) {
            continue;
        }
        const Box shown = shownBox(e);
        if (shown.empty()) {
            if (!e.scrolled) {
                faults.push_back(describe(e) + ": cut away by its container");
            }
            continue; // else scrolled out of view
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
        if (!e.scrolled && (shown.left > e.x + slack || shown.top > e.y + slack || shown.right < e.right() - slack ||
                            shown.bottom < e.bottom() - slack)) {
            faults.push_back(describe(e) + ": cut by its container");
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
            // what takes its clicks.
            const bool hides = solid(cover) && (control || cover.kind != "touch");
            if (!hides || isInside(elements, cover, controlOf(e)) || int(later) == modal) {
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
    return faults;
}

}
