/*
 * Starts an Xvfb server and an openbox window manager as child processes that die with the test
 * program, connects to the server through Xlib, and lets tests find, inspect, close, resize and
 * drive top-level windows and check screenshots. startDisplay checks the tools, starts the server
 * (which reports its display number through a pipe) and then makes the XClient.
 * WindowManager::start needs a client already connected to that display, since it polls the client
 * for the window manager's selection. Window listings walk the root's children and resolve
 * window-manager frames to the client windows inside them. Outside tools (xdotool, import) run
 * through runTool with DISPLAY set, and fake input goes through libXtst, loaded at run time.
 */
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testx {

namespace {

using Clock = std::chrono::steady_clock;

// Casts the untyped connection pointer that the XClient members pass in back to Xlib's Display.
Display* dpy(void* display)
{
    return static_cast<Display*>(display);
}

// Xlib reports protocol errors through a process-wide handler; a window that
// goes away while it is inspected must not end the test.
int ignoreXErrors(Display*, XErrorEvent*)
{
    // Returning 0 drops the error; callers rely on the failing request's own result instead, as
    // when XGetWindowAttributes returns 0 for a vanished window.
    return 0;
}

// Polls waitpid without blocking, every 10 ms, until the child is reaped or the timeout passes.
// ECHILD counts as gone, because the child was already reaped elsewhere or is not this process's.
// True when gone, false on timeout.
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        QThread::msleep(10);
    }
    return false;
}

// Starts `path` with `arguments` (the first one its name) and `environment`
// ("NAME=value" each), standard streams on /dev/null; descriptors without
// close-on-exec are inherited. The child ends with the test program, also
// when the program aborts or keeps it for the whole run and never stops it.
// Everything the child needs is prepared before fork: it only calls
// async-signal-safe functions. -1 with `error` set when fork fails.
pid_t startChild(const std::string& path, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, std::string& error)
{
    // The strings as execve takes them, ending in a null pointer.
    const auto pointers = [](const std::vector<std::string>& strings) {
        std::vector<char*> list;
        for (const std::string& string : strings) {
            list.push_back(const_cast<char*>(string.c_str()));
        }
        list.push_back(nullptr);
        return list;
    };
    const std::vector<char*> argv = pointers(arguments);
    const std::vector<char*> envp = pointers(environment);
    // Taken before fork, so the child can tell whether the parent died before its death signal was
    // armed.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // The kernel sends SIGTERM once the parent goes. If the parent died between fork and
        // prctl, getppid no longer matches, so the child leaves at once instead of running
        // orphaned. 127 is the exit code for a child that never reached the program.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
            _exit(127);
        }
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        // argv and envp were built before fork, so nothing here allocates. If execve fails, _exit
        // ends the child without running exit handlers or flushing stdio buffers copied from the
        // parent.
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Ends a child of startChild: SIGTERM, then SIGKILL when it lingers.
void stopChild(pid_t pid)
{
    // A pid not above zero means never started or already reaped (-1). kill with 0 or -1 would
    // signal the whole process group or every process, so such pids are skipped.
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Gives the child 5 s to stop, then kills it and waits again so it is reaped rather than
        // left a zombie.
        if (!waitForExit(pid, std::chrono::seconds(5))) {
            kill(pid, SIGKILL);
            waitForExit(pid, std::chrono::seconds(5));
        }
    }
}

// The test program's environment, one "NAME=value" an entry, with
// `display` (when not empty) as DISPLAY.
std::vector<std::string> environmentWithDisplay(const QString& display)
{
    // The full environment is copied, so the child sees the test's PATH and other settings. With
    // an empty display, an inherited DISPLAY passes through unchanged.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!display.isEmpty()) {
        environment.insert(QStringLiteral("DISPLAY"), display);
    }
    std::vector<std::string> entries;
    for (const QString& entry : environment.toStringList()) {
        entries.push_back(entry.toStdString());
    }
    return entries;
}

bool hasWmState(Display* display, Window window)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Asks for zero items: only whether the property exists matters, and a type of None means it
    // does not. data is still freed, as Xlib may allocate for an empty reply.
    const bool found = XGetWindowProperty(display, window, XInternAtom(display, "WM_STATE", False), 0, 0, False,
                                          AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                       type != None;
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

// The window with a window manager's WM_STATE at or below `window` (depth
// first); None when there is none.
Window managedWindowAt(Display* display, Window window, int depth)
{
    if (hasWmState(display, window)) {
        return window;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = None;
    // Windows down to depth 4 are checked for WM_STATE, but only those above depth 4 are searched.
    // The root's child is depth 0, so five levels are examined in all.
    if (depth < 4 && XQueryTree(display, window, &root, &parent, &children, &count)) {
        // The first match, in XQueryTree's bottom-to-top order, ends the search.
        for (unsigned int i = 0; i < count && found == None; i++) {
            found = managedWindowAt(display, children[i], depth + 1);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// The client window a child of the root stands for: itself, or, where a
// window manager framed it, the window inside the frame that the manager
// gave its WM_STATE.
Window clientWindow(Display* display, Window window)
{
    // A window that openbox framed gives the client inside the frame. A window with no WM_STATE
    // anywhere below it, for instance on a bare server with no window manager, gives the root's
    // child itself.
    const Window managed = managedWindowAt(display, window, 0);
    return managed != None ? managed : window;
}

QString windowTitle(Display* display, Window window)
{
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Prefers _NET_WM_NAME as UTF8_STRING, reading up to 4096 32-bit units. When that is absent,
    // falls back to WM_NAME through XFetchName, decoded in the local 8-bit encoding. The result is
    // empty when neither property exists.
    if (XGetWindowProperty(display, window, netWmName, 0, 4096, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        // UTF8_STRING items are 8-bit, so count is the byte length.
        const QString title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        const QString title = QString::fromLocal8Bit(name);
        XFree(name);
        return title;
    }
    return {};
}

}

// ---- Xvfb ---------------------------------------------------------------------

XvfbServer::~XvfbServer()
{
    // stopChild does nothing for a pid not above zero.
    stopChild(m_pid);
}

bool XvfbServer::start(std::string& error, std::chrono::milliseconds timeout)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        error = "Xvfb is not installed";
        return false;
    }
    int fds[2];
    // Close-on-exec keeps both pipe ends out of Xvfb and any other child. Only the duplicate made
    // next is inherited.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    // The server writes its display number to a descriptor it inherits
    // (F_DUPFD leaves close-on-exec off).
    const int childEnd = fcntl(fds[1], F_DUPFD, 3);
    const std::vector<std::string> environment = environmentWithDisplay(QString());
    // -displayfd makes Xvfb pick a free display number and write it, ending in a newline, to that
    // descriptor. -noreset keeps the server from resetting when its last client leaves. -nolisten
    // tcp leaves local sockets only.
    const pid_t pid = startChild(program.toStdString(),
                                 {"Xvfb", "-displayfd", std::to_string(childEnd), "-screen", "0", "1280x1024x24",
                                  "-dpi", "96", "-nolisten", "tcp", "-noreset"},
                                 environment, error);
    // fork failed, so all three descriptors are closed here. error was already set by startChild.
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        close(childEnd);
        return false;
    }
    m_pid = pid;
    // Once the parent's write ends are closed, the child's copy is the only writer left. read then
    // returns 0 if Xvfb exits without reporting, instead of blocking until the deadline.
    close(fds[1]);
    close(childEnd);

    std::string number;
    const auto deadline = Clock::now() + timeout;
    // The number may arrive in pieces. For example, reads of "9" and "9\n" give "99\n"; pop_back
    // drops the newline and the display becomes ":99".
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            error = "Xvfb did not report its display in time";
            close(fds[0]);
            // m_pid stays set, so the destructor still stops the server.
            return false;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        // A poll timeout or interruption just loops again; the deadline check at the top then ends
        // the wait.
        if (poll(&pfd, 1, int(left.count())) <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        // 0 is end of file, meaning every writer is closed and the server is gone.
        if (n <= 0) {
            error = "Xvfb exited before reporting its display";
            close(fds[0]);
            return false;
        }
        number.append(buffer, size_t(n));
    }
    close(fds[0]);
    number.pop_back();
    m_display = QStringLiteral(":") + QString::fromStdString(number);
    return true;
}

bool toolAvailable(const QString& program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// ---- window manager -------------------------------------------------------------

const char* desktopName(Desktop desktop)
{
    // Any value other than BareX is named "WindowManager".
    return desktop == Desktop::BareX ? "BareX" : "WindowManager";
}

WindowManager::~WindowManager()
{
    stopChild(m_pid);
}

// `client` must be connected to `display`. Success means some client owns the WM_S0 selection,
// which a window manager claims for screen 0.
bool WindowManager::start(XClient& client, const QString& display, std::string& error,
                          std::chrono::milliseconds timeout)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (program.isEmpty()) {
        error = "openbox is missing; run scripts/setup";
        return false;
    }
    // Its session management off: it runs alone, as the window manager.
    m_pid = startChild(program.toStdString(), {"openbox", "--sm-disable"}, environmentWithDisplay(display), error);
    if (m_pid < 0) {
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    while (!client.windowManagerRunning()) {
        int status = 0;
        // openbox has been reaped here, so m_pid is set to -1 and the destructor will not signal a
        // pid that may have been reused. On timeout m_pid is kept, so the destructor stops it.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            error = "openbox exited before it managed the screen";
            return false;
        }
        if (Clock::now() >= deadline) {
            error = "openbox did not manage the screen in time";
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

// Returns an empty string on success, otherwise the message. xdotool is required as well, because
// pressKey runs it. The client is made only after the server has reported its display.
std::string startDisplay(XvfbServer& server, std::unique_ptr<XClient>& client)
{
    for (const char* tool : {"Xvfb", "xdotool"}) {
        if (!toolAvailable(QString::fromLatin1(tool))) {
            return std::string(tool) + " is missing; run scripts/setup";
        }
    }
    std::string error;
    if (!server.start(error)) {
        return error;
    }
    client = std::make_unique<XClient>(server.display());
    if (!client->connected()) {
        return "cannot connect to " + server.display().toStdString();
    }
    return {};
}

// ---- X client -------------------------------------------------------------------

XClient::XClient(const QString& display)
{
    // The handler is process-wide and replaces any earlier one, for every connection in the
    // process.
    XSetErrorHandler(ignoreXErrors);
    m_display = XOpenDisplay(display.toLocal8Bit().constData());
}

XClient::~XClient()
{
    if (m_display != nullptr) {
        // Releases the grab window, which belongs to this connection; releaseKeyboardGrab returns
        // at once if none was made.
        releaseKeyboardGrab();
        XCloseDisplay(dpy(m_display));
    }
}

std::vector<WindowInfo> XClient::topLevelWindows()
{
    std::vector<WindowInfo> windows;
    // Keeps only viewable windows; describeWindows lists the unmapped ones too.
    for (const WindowInfo& window : allTopLevelWindows()) {
        if (window.mapped) {
            windows.push_back(window);
        }
    }
    return windows;
}

std::string XClient::describeWindows()
{
    std::string text;
    for (const WindowInfo& w : allTopLevelWindows()) {
        // One line per window, e.g. `4194309 "Player" 640x480+10+20 mapped`.
        text += std::to_string(w.id) + " \"" + w.title.toStdString() + "\" " + std::to_string(w.width) + "x" +
                std::to_string(w.height) + "+" + std::to_string(w.x) + "+" + std::to_string(w.y) +
                (w.mapped ? " mapped" : " unmapped") + "\n";
    }
    return text;
}

std::vector<WindowInfo> XClient::allTopLevelWindows()
{
    std::vector<WindowInfo> windows;
    Display* display = dpy(m_display);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A failed query gives an empty list. Children come bottom to top in stacking order.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return windows;
    }
    for (unsigned int i = 0; i < count; i++) {
        // Attributes, position and title are read from the client window, so a framed window's
        // size excludes the frame.
        const Window window = clientWindow(display, children[i]);
        XWindowAttributes attributes;
        // The window may have vanished since the query; its error is swallowed by ignoreXErrors
        // and the window is skipped.
        if (!XGetWindowAttributes(display, window, &attributes)) {
            continue;
        }
        WindowInfo info;
        info.id = window;
        info.mapped = attributes.map_state == IsViewable;
        info.width = attributes.width;
        info.height = attributes.height;
        Window child = 0;
        // Translates the window's origin into root coordinates, its position on screen. The call's
        // result is not checked.
        XTranslateCoordinates(display, window, root, 0, 0, &info.x, &info.y, &child);
        info.title = windowTitle(display, window);
        windows.push_back(info);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return windows;
}

bool XClient::windowManagerRunning()
{
    Display* display = dpy(m_display);
    return XGetSelectionOwner(display, XInternAtom(display, "WM_S0", False)) != None;
}

// Lets the test's own Qt objects (child processes and their pipes) work
// while it waits for the X server.
static void pumpWhileWaiting()
{
    // Runs pending events only when an application object exists, for at most 20 ms, then sleeps
    // 20 ms, so each poll round lasts at least 20 ms.
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QThread::msleep(20);
}

std::optional<WindowInfo> XClient::waitForWindow(const std::function<bool(const WindowInfo&)>& match,
                                                 std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // do-while checks at least once, even with a zero timeout. It returns the first viewable
    // match, bottom of the stack first.
    do {
        for (const WindowInfo& window : topLevelWindows()) {
            if (match(window)) {
                return window;
            }
        }
        pumpWhileWaiting();
    } while (Clock::now() < deadline);
    return std::nullopt;
}

bool XClient::waitForNoWindow(const std::function<bool(const WindowInfo&)>& match, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    do {
        bool found = false;
        for (const WindowInfo& window : topLevelWindows()) {
            // Once found is true, `match` is not called for the remaining windows.
            found = found || match(window);
        }
        if (!found) {
            return true;
        }
        pumpWhileWaiting();
    } while (Clock::now() < deadline);
    return false;
}

std::optional<SizeHints> XClient::sizeHints(unsigned long window)
{
    XSizeHints hints;
    long supplied = 0;
    // Only the minimum and maximum sizes the window supplied are copied; the other fields keep
    // SizeHints' own values.
    if (!XGetWMNormalHints(dpy(m_display), window, &hints, &supplied)) {
        return std::nullopt;
    }
    SizeHints result;
    if (hints.flags & PMinSize) {
        result.minWidth = hints.min_width;
        result.minHeight = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
        result.maxWidth = hints.max_width;
        result.maxHeight = hints.max_height;
    }
    return result;
}

QImage XClient::icon(unsigned long window)
{
    Display* display = dpy(m_display);
    const Atom netWmIcon = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads at most 1 << 20 items. Only the first icon is decoded: its width, its height, then
    // width × height pixels.
    if (XGetWindowProperty(display, window, netWmIcon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr) {
        return {};
    }
    // 32-bit items arrive as longs: width, height, then ARGB pixels.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    QImage image;
    // The data must hold every pixel of the first icon. For a 16×16 icon that is 2 + 256 = 258
    // items; shorter data returns a null image.
    if (format == 32 && count >= 2 && count >= 2 + items[0] * items[1]) {
        const int width = int(items[0]);
        const int height = int(items[1]);
        image = QImage(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                // Each 32-bit item sits in a long, so the mask keeps the low 32 bits of ARGB.
                image.setPixel(x, y, QRgb(items[2 + size_t(y) * width + x] & 0xFFFFFFFFu));
            }
        }
    }
    XFree(data);
    return image;
}

bool XClient::sendCloseRequest(unsigned long window)
{
    Display* display = dpy(m_display);
    XEvent event;
    // The event is zeroed so unused fields, including the rest of data.l, go out as zero.
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // A WM_DELETE_WINDOW request sent to the window itself with no event mask goes to the client
    // that made the window. True only means the event was sent, not that the window closed.
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XFlush(display);
    return sent;
}

void XClient::resizeWindow(unsigned long window, int width, int height)
{
    Display* display = dpy(m_display);
    // The window manager may change or refuse the size. XFlush sends the request without waiting
    // for a reply.
    XResizeWindow(display, window, unsigned(width), unsigned(height));
    XFlush(display);
}

bool XClient::grabKeyboardElsewhere()
{
    Display* display = dpy(m_display);
    if (m_grabWindow == 0) {
        // Made once and reused: a 40×40 window at (1200, 960), inside the corner of the 1280×1024
        // screen.
        m_grabWindow = XCreateSimpleWindow(display, DefaultRootWindow(display), 1200, 960, 40, 40, 0, 0, 0);
        XMapWindow(display, m_grabWindow);
        XSync(display, False); // mapped: viewable, as a grab window must be
    }
    // Until released, key events go to this connection instead of the window that has the focus.
    const int result = XGrabKeyboard(display, m_grabWindow, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(display, False);
    return result == GrabSuccess;
}

void XClient::releaseKeyboardGrab()
{
    if (m_grabWindow == 0) {
        return;
    }
    Display* display = dpy(m_display);
    // The grab is released before its window goes. m_grabWindow is then reset, so the next grab
    // makes a new window.
    XUngrabKeyboard(display, CurrentTime);
    XDestroyWindow(display, m_grabWindow);
    XSync(display, False);
    m_grabWindow = 0;
}

void XClient::watchWindowCreation()
{
    Display* display = dpy(m_display);
    // SubstructureNotify on the root reports a CreateNotify for each new child of the root, that
    // is, each new top-level window.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True); // drop what came before
}

namespace {

// The two calls of libXtst the tests use, looked up once; the library comes
// with xdotool, its headers are not needed for two stable functions.
struct XTestCalls {
    int (*fakeKeyEvent)(Display*, unsigned int keycode, Bool press, unsigned long delay) = nullptr;
    int (*fakeMotionEvent)(Display*, int screen, int x, int y, unsigned long delay) = nullptr;
};

const XTestCalls& xtest()
{
    // Loaded on the first call, by one thread only. If libXtst is missing, both pointers stay null
    // and the fake calls return false.
    static const XTestCalls calls = [] {
        XTestCalls loaded;
        if (void* library = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL)) {
            loaded.fakeKeyEvent = reinterpret_cast<decltype(loaded.fakeKeyEvent)>(dlsym(library, "XTestFakeKeyEvent"));
            loaded.fakeMotionEvent =
                reinterpret_cast<decltype(loaded.fakeMotionEvent)>(dlsym(library, "XTestFakeMotionEvent"));
        }
        return loaded;
    }();
    return calls;
}

}

bool XClient::fakeKey(const char* keysymName, bool press)
{
    Display* display = dpy(m_display);
    const KeySym keysym = XStringToKeysym(keysymName);
    // An unknown keysym name, or one with no keycode in the current keymap, returns false without
    // sending anything.
    const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (xtest().fakeKeyEvent == nullptr || code == 0 || !xtest().fakeKeyEvent(display, code, press, CurrentTime)) {
        return false;
    }
    XSync(display, False);
    return true;
}

bool XClient::fakePointerMotion(int x, int y)
{
    Display* display = dpy(m_display);
    // -1 makes the motion apply to the current screen; x and y are absolute coordinates.
    if (xtest().fakeMotionEvent == nullptr || !xtest().fakeMotionEvent(display, -1, x, y, CurrentTime)) {
        return false;
    }
    XSync(display, False);
    return true;
}

bool XClient::windowCreatedSinceWatch()
{
    Display* display = dpy(m_display);
    // XSync makes sure every event generated so far has arrived. The loop drains them all, so a
    // second call reports only creations since the first.
    XSync(display, False);
    bool created = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        created = created || event.type == CreateNotify;
    }
    return created;
}

// ---- tools -----------------------------------------------------------------------

ToolResult runTool(const QString& display, const QString& program, const QStringList& arguments,
                   std::chrono::milliseconds timeout)
{
    ToolResult result;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // On timeout the tool is killed and given 5 s to end, and the result is returned as
    // default-made.
    if (!process.waitForFinished(int(timeout.count()))) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    // A crashed tool gives finished false. Only standard output is kept.
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    return result;
}

bool pressKey(const QString& display, unsigned long window, const QString& key)
{
    const QString id = QString::number(window);
    const ToolResult focus =
        runTool(display, QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    if (!focus.finished || focus.exitCode != 0) {
        return false;
    }
    const ToolResult press = runTool(display, QStringLiteral("xdotool"), {QStringLiteral("key"), key});
    return press.finished && press.exitCode == 0;
}

std::optional<QImage> screenshot(const QString& display, const QString& path)
{
    // "png:-" makes import write a PNG to standard output, which is decoded from the output. A
    // path makes it write the file, which is then loaded from disk. Either way a failure gives
    // nullopt.
    const QString target = path.isEmpty() ? QStringLiteral("png:-") : path;
    const ToolResult shot = runTool(display, QStringLiteral("import"),
                                    {QStringLiteral("-display"), display, QStringLiteral("-window"),
                                     QStringLiteral("root"), target},
                                    std::chrono::seconds(30));
    if (!shot.finished || shot.exitCode != 0) {
        return std::nullopt;
    }
    QImage image;
    if (path.isEmpty()) {
        image.loadFromData(shot.output, "PNG");
    } else {
        image.load(path);
    }
    if (image.isNull()) {
        return std::nullopt;
    }
    return image;
}

bool nearColour(QRgb colour, QRgb expected, int tolerance)
{
    // Alpha is ignored. Each colour channel may differ by up to `tolerance`, inclusive.
    return qAbs(qRed(colour) - qRed(expected)) <= tolerance && qAbs(qGreen(colour) - qGreen(expected)) <= tolerance &&
           qAbs(qBlue(colour) - qBlue(expected)) <= tolerance;
}

int countNear(const QImage& image, const QRect& area, QRgb expected, int tolerance)
{
    int count = 0;
    // The area is clipped to the image, so pixels outside it count for nothing. QRect's right and
    // bottom are inclusive.
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); y++) {
        for (int x = clipped.left(); x <= clipped.right(); x++) {
            count += nearColour(image.pixel(x, y), expected, tolerance) ? 1 : 0;
        }
    }
    return count;
}

int smpteBarsShown(const QImage& screen, const WindowInfo& window, int videoWidth, int videoHeight)
{
    static const QRgb kBars[] = {qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191), qRgb(0, 191, 0),
                                 qRgb(191, 0, 191),   qRgb(191, 0, 0),   qRgb(0, 0, 191)};
    // Takes the video as scaled to fit while keeping its aspect ratio, centred in the window. For
    // example, a 1280×720 video in a 640×480 window gives scale min(0.5, 0.667) = 0.5, shown
    // 640×360, offset 0 across and 60 down.
    const double scale = std::min(double(window.width) / videoWidth, double(window.height) / videoHeight);
    const int shownWidth = int(videoWidth * scale);
    const int shownHeight = int(videoHeight * scale);
    const int left = window.x + (window.width - shownWidth) / 2;
    const int top = window.y + (window.height - shownHeight) / 2;
    int matching = 0;
    for (int bar = 0; bar < 7; bar++) {
        // Samples the middle of each seventh of the picture's width: bar 0 in that example is
        // centred at left + 640/14 = left + 45. An 8×8 square a quarter of the way down counts
        // only when all 64 pixels are near the bar's colour, so the result is 0 to 7.
        const int centre = left + (2 * bar + 1) * shownWidth / 14;
        const QRect area(centre - 4, top + shownHeight / 4, 8, 8);
        if (countNear(screen, area, kBars[bar], 48) == area.width() * area.height()) {
            matching++;
        }
    }
    return matching;
}

}
