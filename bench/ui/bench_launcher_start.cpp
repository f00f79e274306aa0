// Start-up time of the launcher window: from the moment the process is
// started to the moment its window stands on the screen drawn (the window's
// background colour read back from the X server), beside a minimal window
// through the same bridge, in the same run, on a private Xvfb server.
//
//   bench_launcher_start [runs per window, default 10]
//
// The child modes (--child launcher|minimal) are this program itself.

#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

int runChild(const std::string& which)
{
    std::shared_ptr<kivo_launcher::KiVoWindow> launcher;
    kivo_ui::Component minimal;
    if (which == "launcher") {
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

struct Xvfb {
    pid_t pid = -1;
    std::string display;

    bool start()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   nullptr);
            _exit(127);
        }
        close(fds[1]);
        char buffer[32] = {0};
        ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
        close(fds[0]);
        if (n <= 0) {
            return false;
        }
        display = ":" + std::to_string(std::atoi(buffer));
        return true;
    }

    ~Xvfb()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A mapped top-level window titled "Ki:VO" whose centre shows the launcher
// background, or nothing.
bool drawnWindowShows(Display* x)
{
    Window root = DefaultRootWindow(x);
    Window parent;
    Window rootReturn;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, root, &rootReturn, &parent, &children, &count)) {
        return false;
    }
    bool found = false;
    for (unsigned int i = 0; i < count && !found; i++) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) {
            continue;
        }
        char* name = nullptr;
        bool titled = XFetchName(x, children[i], &name) && name != nullptr && std::strcmp(name, "Ki:VO") == 0;
        if (name != nullptr) {
            XFree(name);
        }
        if (!titled || attributes.width < 100 || attributes.height < 100) {
            continue;
        }
        XImage* image = XGetImage(x, children[i], attributes.width / 2, attributes.height * 3 / 4, 1, 1, AllPlanes,
                                  ZPixmap);
        if (image != nullptr) {
            unsigned long pixel = XGetPixel(image, 0, 0);
            found = (pixel & 0xFFFFFF) == 0x101625;
            XDestroyImage(image);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

std::optional<double> measureOnce(const std::string& self, const std::string& which, Display* x)
{
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--child"),
                               const_cast<char*>(which.c_str()), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t child = -1;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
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
    Xvfb server;
    if (!server.start()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", server.display.c_str(), 1);
    unsetenv("SLINT_BACKEND");
    Display* x = XOpenDisplay(server.display.c_str());
    if (x == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", server.display.c_str());
        return 1;
    }
    const std::string self = "/proc/self/exe";
    char path[4096] = {0};
    ssize_t n = readlink(self.c_str(), path, sizeof(path) - 1);
    const std::string program = n > 0 ? std::string(path, size_t(n)) : std::string(argv[0]);

    std::vector<double> launcher;
    std::vector<double> minimal;
    // Interleaved, so both windows meet the same machine load.
    for (int i = 0; i < runs; i++) {
        for (const char* which : {"minimal", "launcher"}) {
            std::optional<double> ms = measureOnce(program, which, x);
            if (!ms) {
                std::fprintf(stderr, "the %s window never showed\n", which);
                return 1;
            }
            (std::strcmp(which, "launcher") == 0 ? launcher : minimal).push_back(*ms);
        }
    }
    XCloseDisplay(x);
    std::printf("%d starts each, process start -> window drawn on Xvfb\n", runs);
    std::printf("minimal window   median %7.1f ms  p90 %7.1f ms\n", percentile(minimal, 0.5), percentile(minimal, 0.9));
    std::printf("launcher window  median %7.1f ms  p90 %7.1f ms\n", percentile(launcher, 0.5),
                percentile(launcher, 0.9));
    std::printf("ratio launcher / minimal (median) %.2f\n", percentile(launcher, 0.5) / percentile(minimal, 0.5));
    return 0;
}
