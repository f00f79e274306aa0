#pragma once

// The visible items of a window as the UI bridge lists them for tests (JSON,
// see kivo_ui_window_elements), read back, and the finders that pick
// controls out of them by the accessible labels the designs carry. Needs no
// UI library: a test of the real program reads the list its window answers
// with.

#include <algorithm>
#include <cctype>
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
    std::string kind; // "text", "touch", "rectangle", "image", "path", "focus", ...
    double x = 0, y = 0, width = 0, height = 0;
    double clipX = 0, clipY = 0, clipWidth = 0, clipHeight = 0;
    bool scrolled = false; // a scrolling list clips it
    bool clips = false;
    double opacity = 1;
    bool paints = false;  // rectangles and pictures
    double alpha = 1;     // a rectangle's background, 0 to 1
    bool enabled = false; // touch areas
    std::optional<std::string> label;
    std::optional<std::string> placeholder; // a text input's accessible placeholder
    bool focused = false;                   // holds the keyboard focus
    std::optional<std::string> text; // as shown (word joiners included)
    std::string halign, valign; // "left", "center", "right"; "top", "center", "bottom"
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
                } else if (key == "placeholder") {
                    e.placeholder = value;
                } else if (key == "text") {
                    e.text = value;
                } else if (key == "wrap") {
                    e.wrap = value;
                } else if (key == "halign") {
                    e.halign = value;
                } else if (key == "valign") {
                    e.valign = value;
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
            else if (key == "alpha") e.alpha = number;
            else if (key == "enabled") e.enabled = flag;
            else if (key == "focused") e.focused = flag;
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

// The items of a list in the bridge's JSON; false when it cannot be read.
inline bool readElements(std::string_view json, std::vector<Element>& out)
{
    return detail::ElementReader(json).read(out);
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

// The touch areas of every control labelled `label`, in drawing order.
inline std::vector<const Element*> controlsByLabel(const std::vector<Element>& elements, std::string_view label)
{
    std::vector<const Element*> found;
    for (const Element* labelled : findByLabel(elements, label)) {
        for (const Element& e : elements) {
            if (e.kind == "touch" && e.index >= labelled->index && isInside(elements, e, labelled->index) &&
                std::find(found.begin(), found.end(), &e) == found.end()) {
                found.push_back(&e);
                break;
            }
        }
    }
    return found;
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

// The item that holds the keyboard focus; null when none is listed.
inline const Element* focusedElement(const std::vector<Element>& elements)
{
    for (const Element& e : elements) {
        if (e.focused) {
            return &e;
        }
    }
    return nullptr;
}

// The control that `e` belongs to: `e` or its nearest ancestor with an
// accessible label or placeholder (a button's focus scope lies inside the
// labelled button, a text field's input inside the field).
inline const Element* namedOwner(const std::vector<Element>& elements, const Element& e)
{
    for (int at = e.index; at >= 0; at = elements[size_t(at)].parent) {
        const Element& candidate = elements[size_t(at)];
        if ((candidate.label && !candidate.label->empty()) || candidate.placeholder) {
            return &candidate;
        }
    }
    return nullptr;
}

// How `e` is named to the user: its owner's accessible label, else its
// placeholder; empty when it has neither.
inline std::string accessibleName(const std::vector<Element>& elements, const Element& e)
{
    const Element* owner = namedOwner(elements, e);
    if (!owner) {
        return {};
    }
    return plainText(owner->label && !owner->label->empty() ? *owner->label : *owner->placeholder);
}

// The labels of the listed items, for a failure's message.
inline std::string labelsOf(const std::vector<Element>& elements)
{
    std::string labels;
    for (const Element& e : elements) {
        if (e.label && !e.label->empty()) {
            labels += (labels.empty() ? "\"" : ", \"") + plainText(*e.label) + "\"";
        }
    }
    return labels.empty() ? "none" : labels;
}

}
