// Start-up time of the launcher window: from the moment the process is
// started to the moment its window stands on the screen drawn (the window's
// background colour read back from the X server), beside a minimal window
// through the same bridge, in the same run, on a private Xvfb server.
//
//   bench_launcher_start [runs per window, default 10] [program]
//
// The child modes (--child minimal|launcher|launcher-in-place) are this
// program itself, each a process of its own; the program (by default the
// kivo of this build, else the path given) is started as a user starts it,
// without arguments, in a scratch home whose settings point the rental
// service at a refused loopback port. The goal compares the program with the
// minimal window (at most 1.5 times).
// The launcher's design is built into the program; for comparison, the
// launcher and the program also run with KIVO_UI_INTERPRET_DESIGNS set, which
// has the design compiled when the process starts (on a worker, as the
// program does then, or in place).

#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"
// After the UI headers: Xlib's macros would clash with their names.
#include "benchxvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMinimalDesign = R"slint(
export component Minimal inherits Window {
    title: "Ki:VO";
    preferred-width: 800px;
    preferred-height: 600px;
    background: #101625;
}
)slint";

// The child modes start as the program does: the launcher's design is handed
// to a worker first thing, then the toolkit's messages are taken (which
// starts the windowing backend) and the window is built.
// "launcher-in-place" leaves out the worker, for comparison.
int runChild(const std::string& which)
{
    if (which == "launcher") {
        kivo_ui::prepareDesign(kivo_launcher::KiVoWindow::contract().design);
    }
    kivo_ui::setToolkitMessageSink(nullptr, nullptr);
    std::shared_ptr<kivo_launcher::KiVoWindow> launcher;
    kivo_ui::Component minimal;
    if (which != "minimal") {
        launcher = kivo_launcher::KiVoWindow::create();
        if (!launcher || !launcher->show().ok()) {
            return 1;
        }
    } else {
        kivo_ui::Definition definition;
        if (!kivo_ui::Definition::compile(kMinimalDesign, "bench/minimal.slint", "Minimal", definition).ok() ||
            !definition.create(minimal).ok() || !minimal.show().ok()) {
            return 1;
        }
    }
    kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit);
    return 0;
}

// The launcher's backdrop, from its home page's gradient (#1A2540 at the top
// to #101625, the window's own colour, at the bottom), also as dimmed under
// the sign-in sheet (#080D1A at 69 %); a window not drawn yet is black.
bool backdrop(unsigned long pixel)
{
    const unsigned long r = (pixel >> 16) & 0xFF;
    const unsigned long g = (pixel >> 8) & 0xFF;
    const unsigned long b = pixel & 0xFF;
    return r >= 0x08 && r <= 0x1A && g >= 0x0D && g <= 0x25 && b >= 0x1A && b <= 0x40;
}

// A mapped top-level window titled "Ki:VO" that shows the launcher backdrop
// below its centre.
bool drawnWindowShows(Display* x)
{
    return benchx::visitLauncherWindows(x, 100, 100, [x](Window window, const XWindowAttributes& attributes) {
        XImage* image =
            XGetImage(x, window, attributes.width / 2, attributes.height * 3 / 4, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return false;
        }
        const bool drawn = backdrop(XGetPixel(image, 0, 0));
        XDestroyImage(image);
        return drawn;
    });
}

// Starts `command` (the executable first) and waits for its window.
std::optional<double> measureOnce(const std::vector<std::string>& command, Display* x)
{
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    pid_t child = -1;
    // The children's own output would only mix with the results.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    const int spawned = posix_spawn(&child, command[0].c_str(), &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        return std::nullopt;
    }
    std::optional<double> elapsed;
    while (Clock::now() - start < std::chrono::seconds(30)) {
        if (drawnWindowShows(x)) {
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            child = -1;
            break;
        }
        usleep(500);
    }
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    // Let the server forget the window before the next start.
    for (int i = 0; i < 200 && drawnWindowShows(x); i++) {
        usleep(5000);
    }
    return elapsed;
}

double percentile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, size_t(q * double(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        return runChild(argv[2]);
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    benchx::Xvfb server;
    if (!server.start()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", server.display.c_str(), 1);
    unsetenv("SLINT_BACKEND");
    // A window may go away between listing it and reading it; such errors
    // only mean "not this one".
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* x = XOpenDisplay(server.display.c_str());
    if (x == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", server.display.c_str());
        return 1;
    }
    const std::string self = "/proc/self/exe";
    char path[4096] = {0};
    ssize_t n = readlink(self.c_str(), path, sizeof(path) - 1);
    const std::string program = n > 0 ? std::string(path, size_t(n)) : std::string(argv[0]);

    // `compiledAtStart`: the window's design is compiled when the process
    // starts, as before it was built into the program.
    struct Kind {
        const char* label;
        std::vector<std::string> command;
        bool compiledAtStart;
        std::vector<double> times;
    };
    std::vector<Kind> kinds = {
        {"minimal window", {program, "--child", "minimal"}, false, {}},
        {"launcher", {program, "--child", "launcher"}, false, {}},
        {"launcher, compiled at start in place", {program, "--child", "launcher-in-place"}, true, {}},
        {"launcher, compiled at start on a worker", {program, "--child", "launcher"}, true, {}},
    };
    // The program itself, started without arguments, in a scratch home.
    const std::string kivo = argc > 2 ? std::string(argv[2]) : std::string(KIVO_PROGRAM);
    char scratch[] = "/tmp/kivo-bench-home-XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        std::fprintf(stderr, "cannot make a scratch home\n");
        return 1;
    }
    const std::string home = scratch;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        setenv(name, home.c_str(), 1);
    }
    std::filesystem::create_directories(home + "/Ki:VO Quorel Inc.");
    if (FILE* settings = std::fopen((home + "/Ki:VO Quorel Inc./Ki:VO 카노비.conf").c_str(), "w")) {
        std::fputs("[service]\nbaseUrl=http://127.0.0.1:9\n\n[endpoints]\ndataServerBase=https://127.0.0.1:9\n", settings);
        std::fclose(settings);
    }
    setenv("KIVO_TEST_ALLOW_PLAIN_SERVICE", "1", 1);
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const size_t programKind = kinds.size();
    kinds.push_back({"the program", {kivo}, false, {}});
    kinds.push_back({"the program, compiled at start on a worker", {kivo}, true, {}});
    const std::string loadBefore = benchx::loadAverage();
    // Interleaved, so every window meets the same machine load.
    for (int i = 0; i < runs; i++) {
        for (Kind& kind : kinds) {
            if (kind.compiledAtStart) {
                setenv("KIVO_UI_INTERPRET_DESIGNS", "1", 1);
            } else {
                unsetenv("KIVO_UI_INTERPRET_DESIGNS");
            }
            std::optional<double> ms = measureOnce(kind.command, x);
            if (!ms) {
                std::fprintf(stderr, "the %s never showed\n", kind.label);
                return 1;
            }
            kind.times.push_back(*ms);
        }
    }
    XCloseDisplay(x);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    std::printf("%d interleaved starts each, process start -> window drawn on Xvfb; load average %s -> %s\n", runs,
                loadBefore.c_str(), benchx::loadAverage().c_str());
    const double minimal = percentile(kinds[0].times, 0.5);
    for (const Kind& kind : kinds) {
        const auto [lowest, highest] = std::minmax_element(kind.times.begin(), kind.times.end());
        const double median = percentile(kind.times, 0.5);
        std::printf("%-44s median %7.1f ms  range %7.1f-%7.1f ms  ratio to minimal %.2f\n", kind.label, median,
                    *lowest, *highest, median / minimal);
    }
    const double ratio = percentile(kinds[programKind].times, 0.5) / minimal;
    std::printf("goal: the program's start at most 1.5 x the minimal window's: %.2f x, %s\n", ratio,
                ratio <= 1.5 ? "met" : "missed");
    return 0;
}
