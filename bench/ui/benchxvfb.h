/*
 * Starts a private Xvfb server that reports its own display name, finds the launcher's top-level
 * windows on a display, and reads the load average. Xvfb::start must succeed before its display is
 * used, and the object owns the server process until it is destroyed. visitLauncherWindows lists
 * only the root window's direct children, so it sees top-level windows, not nested ones.
 */
#pragma once

// A private Xvfb server for the launcher benchmarks, the launcher's windows
// on it, and the load average their figures are printed with.

#include <X11/Xlib.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace benchx {

struct Xvfb {
    pid_t pid = -1;
    std::string display;

    Xvfb() = default;
    // Copies are deleted so that only one object terminates and reaps the server's process.
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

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
            // With -displayfd, Xvfb picks a free display number and writes it to the pipe once it
            // listens, so start needs no fixed number and no polling.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   nullptr);
            // Reached only if exec fails; the write end then closes with nothing written, so the
            // parent's read returns 0 and start fails.
            _exit(127);
        }
        // The parent closes its copy of the write end so that read sees end of file if the child
        // exits without writing.
        close(fds[1]);
        char buffer[32] = {0};
        ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
        close(fds[0]);
        if (n <= 0) {
            return false;
        }
        char name[32];
        // The number arrives as text such as "1\n"; atoi gives 1 and the name becomes ":1".
        std::snprintf(name, sizeof(name), ":%d", std::atoi(buffer));
        display = name;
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

// Calls `visit(window, attributes)` for each mapped top-level window titled
// "Ki:VO" of at least `minWidth` x `minHeight` until it returns true; returns
// whether one did.
template<typename Visit>
bool visitLauncherWindows(Display* x, int minWidth, int minHeight, Visit visit)
{
    Window root = DefaultRootWindow(x);
    Window parent;
    Window rootReturn;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, root, &rootReturn, &parent, &children, &count)) {
        return false;
    }
    bool done = false;
    for (unsigned int i = 0; i < count && !done; i++) {
        XWindowAttributes attributes;
        // Windows that cannot be queried, such as ones destroyed since the tree was read, are
        // skipped like unmapped ones.
        if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) {
            continue;
        }
        char* name = nullptr;
        const bool titled = XFetchName(x, children[i], &name) && name != nullptr && std::strcmp(name, "Ki:VO") == 0;
        if (name != nullptr) {
            XFree(name);
        }
        if (titled && attributes.width >= minWidth && attributes.height >= minHeight) {
            done = visit(children[i], attributes);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return done;
}

// The first three fields of /proc/loadavg ("0.52 0.61 0.70").
inline std::string loadAverage()
{
    std::string text;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        char buffer[128] = {0};
        if (std::fgets(buffer, sizeof(buffer), file) != nullptr) {
            text = buffer;
        }
        std::fclose(file);
    }
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; field++) {
        // Each pass finds the next space; for "0.52 0.61 0.70 1/234 5678" the passes stop at 4, 9
        // and 14, so the result is the first 14 characters. Text with fewer fields, or none read,
        // ends at npos and is returned whole.
        end = text.find(' ', end == 0 ? 0 : end + 1);
    }
    return end == std::string::npos ? text : text.substr(0, end);
}

}
