// Korean wrapped text breaks at spaces only: the launcher's, the prompt's
// and the toolbar's strings that broke inside words ("않습니/다.",
// "시도합/니다...", "자동 실행 설/정", "눌/러주세요"), drawn at narrow widths
// through the designs' KeepAll global; every drawn line must be a run of
// whole words.

#include "offscreenplatform.h"
#include "ui/bridge/kivoui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kivo_ui::Status;
using kivo_ui::Value;

constexpr int kWindowWidth = 700;
constexpr int kWindowHeight = 400;

// The shown text wrapped at `text-width`, with or without the keep-all form.
constexpr const char* kProbe = R"(
import { KeepAll } from "@kivo/text/keepall.slint";
export { KeepAll }
export component KeepAllProbe inherits Window {
    in property <string> shown;
    in property <length> text-width: 600px;
    in property <bool> keep-all: true;
    width: 700px;
    height: 400px;
    background: #000000;
    Text {
        x: 0;
        y: 0;
        width: root.text-width;
        height: root.height;
        text: root.keep-all ? KeepAll.text(root.shown) : root.shown;
        font-size: 20px;
        color: #ffffff;
        wrap: word-wrap;
        vertical-alignment: top;
    }
}
)";

struct Line {
    int left;
    int right;
    int width() const { return right - left + 1; }
};

class KeepAllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kivo_ui::Definition definition;
        const Status compiled = kivo_ui::Definition::compile(kProbe, "tests/keepall-probe.slint", "KeepAllProbe",
                                                             definition);
        ASSERT_TRUE(compiled.ok()) << compiled.message();
        ASSERT_TRUE(definition.create(probe).ok());
        ASSERT_TRUE(probe.setPhysicalSize(kWindowWidth, kWindowHeight).ok());
        ASSERT_TRUE(probe.show().ok());
    }

    // The lines of ink (bands of rows with lit pixels) and their extents.
    std::vector<Line> draw(const std::string& text, int width, bool keepAll)
    {
        EXPECT_TRUE(probe.set("shown", Value::string(text)).ok());
        EXPECT_TRUE(probe.set("text-width", Value::number(width)).ok());
        EXPECT_TRUE(probe.set("keep-all", Value::boolean(keepAll)).ok());
        EXPECT_TRUE(kivo_ui::advanceOffscreenTime(0).ok());
        kivo_ui::Pixels pixels;
        EXPECT_TRUE(probe.snapshot(pixels).ok());
        if (const char* folder = std::getenv("KIVO_TEST_SNAPSHOTS")) {
            static int serial = 0;
            const std::string path = std::string(folder) + "/keepall-" + std::to_string(serial++) + ".ppm";
            if (FILE* file = std::fopen(path.c_str(), "wb")) {
                std::fprintf(file, "P6\n%u %u\n255\n", pixels.width(), pixels.height());
                for (size_t i = 0; i < size_t(pixels.width()) * pixels.height(); i++) {
                    std::fwrite(pixels.data() + i * 4, 1, 3, file);
                }
                std::fclose(file);
            }
        }
        // A glyph's own parts (the ㅎ over the ㅜ of 후) leave a row or two
        // blank; lines are further apart.
        constexpr int kLineGap = 3;
        std::vector<Line> lines;
        bool inLine = false;
        int blankRows = kLineGap;
        for (uint32_t y = 0; y < pixels.height(); y++) {
            int left = -1, right = -1;
            for (uint32_t x = 0; x < pixels.width(); x++) {
                const uint8_t* p = pixels.data() + (size_t(y) * pixels.width() + x) * 4;
                if (p[0] + p[1] + p[2] > 200) {
                    left = left < 0 ? int(x) : left;
                    right = int(x);
                }
            }
            if (left >= 0 && !inLine && blankRows >= kLineGap) {
                lines.push_back({left, right});
            } else if (left >= 0) {
                lines.back().left = std::min(lines.back().left, left);
                lines.back().right = std::max(lines.back().right, right);
            }
            inLine = left >= 0;
            blankRows = inLine ? 0 : blankRows + 1;
        }
        return lines;
    }

    // Ink width of `text` on one line.
    int inkWidth(const std::string& text)
    {
        const auto known = m_inkWidths.find(text);
        if (known != m_inkWidths.end()) {
            return known->second;
        }
        const std::vector<Line> lines = draw(text, kWindowWidth, false);
        EXPECT_EQ(lines.size(), 1u) << text;
        const int width = lines.empty() ? 0 : lines.front().width();
        m_inkWidths.emplace(text, width);
        return width;
    }
    std::map<std::string, int> m_inkWidths;

    // Whether each drawn line is a run of whole words of `words`, in order.
    bool wholeWords(const std::vector<std::string>& words, const std::vector<Line>& lines, std::string* why)
    {
        size_t next = 0;
        for (const Line& line : lines) {
            bool matched = false;
            std::string run;
            for (size_t end = next; end < words.size(); end++) {
                run += (end == next ? "" : " ") + words[end];
                if (std::abs(inkWidth(run) - line.width()) <= 1) {
                    next = end + 1;
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                std::ostringstream out;
                out << "a line " << line.width() << " px wide is no run of whole words from \"" << words[next]
                    << "\" (" << inkWidth(words[next]) << " px alone; lines";
                for (const Line& l : lines) {
                    out << " " << l.left << "-" << l.right;
                }
                out << ")";
                *why = out.str();
                return false;
            }
        }
        if (next != words.size()) {
            *why = "words left undrawn";
            return false;
        }
        return true;
    }

    kivo_ui::Component probe;
};

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

TEST_F(KeepAllTest, KoreanLinesBreakBetweenWordsOnly)
{
    const std::vector<std::string> texts = {
        "네트워크 연결이 원활하지 않습니다.",
        "잠시 후 다시 시도합니다...",
        "자동 실행 설정",
        "시작하기를 눌러주세요",
        "PC를 켜 둔 채 프로그램만 종료하려면 취소 후 '오프라인 유지'를 선택하세요.",
    };
    int splitWithout = 0;
    for (const std::string& text : texts) {
        const std::vector<std::string> words = split(text);
        int longest = 0;
        for (const std::string& word : words) {
            longest = std::max(longest, inkWidth(word));
        }
        // From a little over the longest word's ink (its advance is wider;
        // a word that does not fit may break) to the whole line.
        for (int width = longest + 8; width < inkWidth(text) + 4; width += 11) {
            SCOPED_TRACE(text + " at " + std::to_string(width) + " px");
            std::string why;
            const std::vector<Line> kept = draw(text, width, true);
            EXPECT_TRUE(wholeWords(words, kept, &why)) << why;
            std::string ignored;
            splitWithout += wholeWords(words, draw(text, width, false), &ignored) ? 0 : 1;
        }
    }
    // The toolkit's own breaking splits words at some of these widths: the
    // check above sees the difference.
    EXPECT_GT(splitWithout, 0);
}

TEST(KeepAllText, JoinsTheLettersOfWordsWithHangulOnly)
{
    const std::string joiner = "\xE2\x81\xA0";
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"않습니다.", "않" + joiner + "습" + joiner + "니" + joiner + "다" + joiner + "."},
        {"PC를 켜", "PC" + joiner + "를 켜"},
        {"두 줄\n둘째", "두 줄\n둘" + joiner + "째"},
        {"plain words, untouched", "plain words, untouched"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kivo_ui::keepAll(c.text), c.shown) << c.text;
    }
}

}
