/*
 * Opens a launcher window at a chosen physical size, shows it and appends each action it raises to
 * `actions`. Each input helper dispatches one event and then settles, so the window has caught up
 * before the test reads its state. Snapshots feed the pixel helpers, which match colours within a
 * tolerance and find horizontal runs, so tests locate an element by its colour and click the
 * centre of its run. LauncherFormulas compiles a small probe that re-exports two globals and calls
 * their functions by name. Every helper that touches `window` needs open, which SetUp calls, to
 * have run first.
 */
#pragma once

// What the launcher page tests share: the offscreen platform, a window
// fixture that finds elements by their colours and drives them by pointer
// and keys, and a probe of the launcher's pure formulas.

#include "elementtree.h"
#include "offscreenplatform.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

using kivo_launcher::ItemRow;
using kivo_launcher::KiVoWindow;
using kivo_ui::Status;
using kivo_ui::Value;

// Key texts handed to dispatchKey through press, release and tap; the last two are the UTF-8 bytes
// of the code points noted beside them.
inline constexpr std::string_view kEscape = "\x1b";
inline constexpr std::string_view kReturn = "\n";
inline constexpr std::string_view kSpace = " ";
inline constexpr std::string_view kTab = "\t";
inline constexpr std::string_view kBacktab = "\x19";
inline constexpr std::string_view kMenu = "\xEF\x9C\xB5"; // U+F735
inline constexpr std::string_view kDown = "\xEF\x9C\x81"; // U+F701

// One call of the on_action handler, in its argument order; operator== lets EXPECT_EQ compare
// vectors of them, and operator<< prints them when a check fails.
struct Action {
    std::string verb;
    std::string id;
    std::string value;
    bool operator==(const Action&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Action& a)
{
    return out << "(" << a.verb << ", " << a.id << ", " << a.value << ")";
}

using Rgb = std::array<int, 3>;

// Reference colours as 0–255 channels; kCard and kDisabledBody hold the same value, so a match
// cannot tell the two apart.
inline const Rgb kBackground{0x10, 0x16, 0x25};
inline const Rgb kAccent{0x9B, 0xAC, 0xFF};
inline const Rgb kButtonBody{0x26, 0x35, 0x53};
inline const Rgb kHover{0x33, 0x47, 0x6B};
inline const Rgb kWhite{0xFF, 0xFF, 0xFF};
inline const Rgb kCard{0x1B, 0x24, 0x39};
inline const Rgb kDisabledBody{0x1B, 0x24, 0x39};

// Both bounds are inclusive: from 10 and to 19 give width 10 and centre 14, after integer
// division.
struct Span {
    int from = 0; // first x
    int to = 0;   // last x
    int centre() const { return (from + to) / 2; }
    int width() const { return to - from + 1; }
};

class LauncherPagesTest : public ::testing::Test {
protected:
    void SetUp() override { open(800, 600); }

    // A test may call this again to replace the window, for example at 1280 x 800. A failed ASSERT
    // returns from here early, so the steps after it are skipped.
    void open(int width, int height)
    {
        Status error;
        window = KiVoWindow::create(&error);
        ASSERT_TRUE(window) << error.code() << " " << error.message();
        ASSERT_TRUE(window->window().setPhysicalSize(width, height).ok());
        ASSERT_TRUE(window->window().show().ok());
        // The handler captures `this` and appends to `actions` in the order the verbs are raised.
        const Status handler =
            window->on_action([this](const std::string& verb, const std::string& id, const std::string& value) {
                actions.push_back({verb, id, value});
            });
        ASSERT_TRUE(handler.ok()) << handler.message();
        settle();
    }

    // Clears any hover tooltip the test left on the window before the fixture goes.
    void TearDown() override
    {
        if (window) {
            window->clear_hover_tooltip();
        }
    }

    static void settle() { advance(0); }
    // Moves the offscreen clock forward by `ms`; settle moves it by zero. Tooltip checks rely on
    // exact steps, for example 999 ms and then 2 more.
    static void advance(uint64_t ms)
    {
        const Status status = kivo_ui::advanceOffscreenTime(ms);
        ASSERT_TRUE(status.ok()) << status.message();
    }

    // With `repeated` set the key arrives as PressRepeated instead of Pressed.
    void press(std::string_view key, bool repeated = false)
    {
        ASSERT_TRUE(window->window()
                        .dispatchKey(repeated ? kivo_ui::KeyEvent::PressRepeated : kivo_ui::KeyEvent::Pressed, key)
                        .ok());
        settle();
    }
    void release(std::string_view key)
    {
        ASSERT_TRUE(window->window().dispatchKey(kivo_ui::KeyEvent::Released, key).ok());
        settle();
    }
    void tap(std::string_view key)
    {
        press(key);
        release(key);
    }
    // Taps each byte as its own key, so only single-byte characters arrive whole.
    void type(std::string_view text)
    {
        for (char c : text) {
            tap(std::string_view(&c, 1));
        }
    }
    void click(int x, int y, KivoUiPointerButton button = KIVO_UI_BUTTON_LEFT)
    {
        ASSERT_TRUE(window->window().click(float(x), float(y), button).ok());
        settle();
    }
    void pointer(KivoUiPointerEvent kind, int x, int y, KivoUiPointerButton button = KIVO_UI_BUTTON_NONE)
    {
        ASSERT_TRUE(window->window().dispatchPointer(kind, float(x), float(y), button).ok());
        settle();
    }

    // The swap leaves `actions` empty, so each call returns only what was raised since the
    // previous one.
    std::vector<Action> takeActions()
    {
        std::vector<Action> taken;
        taken.swap(actions);
        return taken;
    }

    // A failed snapshot is only an EXPECT failure: the test goes on with whatever `pixels` holds.
    kivo_ui::Pixels snapshot()
    {
        kivo_ui::Pixels pixels;
        Status status = window->window().snapshot(pixels);
        EXPECT_TRUE(status.ok()) << status.message();
        dump(pixels);
        return pixels;
    }

    // With KIVO_TEST_SNAPSHOTS set to a folder, every snapshot is also
    // written there (PPM, named after the test) for a look by eye.
    static void dump(const kivo_ui::Pixels& pixels)
    {
        const char* folder = std::getenv("KIVO_TEST_SNAPSHOTS");
        if (!folder || pixels.empty()) {
            return;
        }
        // Static over the whole run, so file names keep counting up across tests and never repeat
        // within one run.
        static int serial = 0;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string path = std::string(folder) + "/" + info->test_suite_name() + "." + info->name() + "-" +
                                 std::to_string(serial++) + ".ppm";
        if (FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fprintf(file, "P6\n%u %u\n255\n", pixels.width(), pixels.height());
            // Pixels are four bytes each; the first three go out as a P6 triple and the fourth is
            // dropped.
            for (size_t i = 0; i < size_t(pixels.width()) * pixels.height(); i++) {
                std::fwrite(pixels.data() + i * 4, 1, 3, file);
            }
            std::fclose(file);
        }
    }

    // Row-major, four bytes per pixel, with no bounds check: in an 800 px wide image, (2, 1)
    // starts at byte (800 + 2) * 4 = 3208.
    static Rgb pixel(const kivo_ui::Pixels& pixels, int x, int y)
    {
        const uint8_t* p = pixels.data() + (size_t(y) * pixels.width() + size_t(x)) * 4;
        return {p[0], p[1], p[2]};
    }

    // Each channel must lie within `tolerance`, inclusive; `runs` passes 2 instead of the default
    // 3.
    static bool near(const Rgb& a, const Rgb& b, int tolerance = 3)
    {
        for (int i = 0; i < 3; i++) {
            if (std::abs(a[i] - b[i]) > tolerance) {
                return false;
            }
        }
        return true;
    }

    // Horizontal runs of `colour` on row y, at least `minWidth` wide.
    static std::vector<Span> runs(const kivo_ui::Pixels& pixels, int y, const Rgb& colour, int minWidth = 6,
                                  int from = 0, int to = -1)
    {
        std::vector<Span> found;
        // A negative `to` means the image width; otherwise `to` is exclusive. Both bounds must lie
        // inside the image.
        const int end = to < 0 ? int(pixels.width()) : to;
        int start = -1;
        // The loop goes one step past the end, where `hit` is false, so a run touching the edge is
        // still closed. For hits at 5..10 with minWidth 6, x 11 ends the run: 11 - 5 = 6 keeps {5,
        // 10}.
        for (int x = from; x <= end; x++) {
            const bool hit = x < end && near(pixel(pixels, x, y), colour, 2);
            if (hit && start < 0) {
                start = x;
            } else if (!hit && start >= 0) {
                if (x - start >= minWidth) {
                    found.push_back({start, x - 1});
                }
                start = -1;
            }
        }
        return found;
    }

    // The first row in [from, to) with a run of `colour` at least
    // `minWidth` wide, or -1.
    static int rowWithRun(const kivo_ui::Pixels& pixels, int from, int to, const Rgb& colour, int minWidth)
    {
        // Scans the full width with runs' default colour tolerance of 2.
        for (int y = from; y < to; y++) {
            if (!runs(pixels, y, colour, minWidth).empty()) {
                return y;
            }
        }
        return -1;
    }

    // Counts over the half-open box [x0, x1) × [y0, y1); its default tolerance is 2, not near's 3.
    static int countNear(const kivo_ui::Pixels& pixels, int x0, int y0, int x1, int y1, const Rgb& colour,
                         int tolerance = 2)
    {
        int count = 0;
        for (int y = y0; y < y1; y++) {
            for (int x = x0; x < x1; x++) {
                count += near(pixel(pixels, x, y), colour, tolerance) ? 1 : 0;
            }
        }
        return count;
    }

    // The touch area of the `nth` control labelled `label` (its accessible
    // label) as the window lays it out now; an empty one, with a failure
    // naming the label and the labels shown, when there is none.
    kivo_ui_test::Element control(std::string_view label, size_t nth = 0)
    {
        // The elements are read again on every call, so the result follows the layout after the
        // last settle.
        const std::vector<kivo_ui_test::Element> elements = kivo_ui_test::elementsOf(window->window());
        const std::vector<const kivo_ui_test::Element*> found = kivo_ui_test::controlsByLabel(elements, label);
        EXPECT_GT(found.size(), nth) << "no control labelled \"" << label << "\" (" << nth + 1
                                     << ". wanted); labels shown: " << kivo_ui_test::labelsOf(elements);
        return found.size() > nth ? *found[nth] : kivo_ui_test::Element{};
    }
    // How many controls labelled `label` the window lists.
    size_t controlCount(std::string_view label)
    {
        // The same lookup without a failure, so a count of zero is a valid answer.
        return kivo_ui_test::controlsByLabel(kivo_ui_test::elementsOf(window->window()), label).size();
    }
    void clickControl(std::string_view label, KivoUiPointerButton button = KIVO_UI_BUTTON_LEFT, size_t nth = 0)
    {
        const kivo_ui_test::Element e = control(label, nth);
        // The empty Element returned for a missing control has width 0, so this stops the test
        // there.
        ASSERT_GT(e.width, 0) << label;
        click(int(e.centreX()), int(e.centreY()), button);
    }

    // Sets all three properties before a single settle, so they take effect together.
    void signIn(const std::string& page = "home")
    {
        window->set_logged_in(true);
        window->set_user_name("홍길동");
        window->set_page(page);
        settle();
    }

    std::shared_ptr<KiVoWindow> window;
    std::vector<Action> actions;
};

// --- Pure formulas ----------------------------------------------------------

class LauncherFormulas : public ::testing::Test {
protected:
    void SetUp() override
    {
        kivo_ui::Definition definition;
        // The probe window itself is empty; the export line is what makes both globals reachable
        // through invokeGlobal.
        const Status compiled = kivo_ui::Definition::compile(
            "import { LauncherMetrics } from \"@kivo/launcher/metrics.slint\";\n"
            "import { DeviceCardLabels } from \"@kivo/launcher/devices.slint\";\n"
            "export { LauncherMetrics, DeviceCardLabels }\n"
            "export component Probe inherits Window { }\n",
            "tests/metrics-probe.slint", "Probe", definition);
        ASSERT_TRUE(compiled.ok()) << compiled.message();
        ASSERT_TRUE(definition.create(probe).ok());
    }

    // A failed call is recorded as a non-fatal failure and returns a default Value.
    Value call(std::string_view global, std::string_view function, const std::vector<Value>& args)
    {
        Value result;
        const Status status = probe.invokeGlobal(global, function, args, &result);
        EXPECT_TRUE(status.ok()) << function << ": " << status.message();
        return result;
    }
    double number(std::string_view function, const std::vector<double>& args)
    {
        std::vector<Value> values;
        for (double a : args) {
            values.push_back(Value::number(a));
        }
        // A failed call or a non-numeric result becomes NaN, which compares unequal to every
        // expected number, so the check fails instead of passing on a zero.
        return call("LauncherMetrics", function, values).toNumber().value_or(NAN);
    }

    kivo_ui::Component probe;
};


} // namespace launcher_test
