#pragma once

// Window tests run their programs on a private Xvfb server and look at the
// result through their own X connection; input comes from xdotool (XTEST,
// the same path as a real keyboard) and screenshots from ImageMagick.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testx {

// An Xvfb server on a display number it picks itself (-displayfd).
class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer();

    // Starts the server with one 1280 x 1024 screen and waits, at most
    // `timeout`, for it to accept connections. False with `error` set when
    // the server cannot be started.
    bool start(std::string& error, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    const QString& display() const { return m_display; } // ":N"

private:
    pid_t m_pid = -1;
    QString m_display;
};

// True when a program of that name can be found on PATH.
bool toolAvailable(const QString& program);

class XClient;

// The desktops a window test runs on: a bare X server, and one with a
// window manager, as every user's desktop has (it frames the windows it maps
// and gives them the focus).
enum class Desktop { BareX, WindowManager };
// "BareX" or "WindowManager", for the names of a test's rows.
const char* desktopName(Desktop desktop);

// A window manager (openbox) on a test's server, as every desktop has one:
// it frames, places and focuses the windows and hands them the pointer's
// crossing and focus events the way a user's session does. It ends with the
// object, and with the test program however that ends.
class WindowManager {
public:
    WindowManager() = default;
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    ~WindowManager();

    // Starts it on the server `client` is connected to and waits, at most
    // `timeout`, until it manages the screen. False with `error` set when it
    // is missing or does not take the screen.
    bool start(XClient& client, const QString& display, std::string& error,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    pid_t m_pid = -1;
};

// What a window test needs: the tools installed by scripts/setup, a running
// server and a connection to it. Empty on success, else what is missing.
std::string startDisplay(XvfbServer& server, std::unique_ptr<XClient>& client);

struct WindowInfo {
    unsigned long id = 0;
    QString title; // _NET_WM_NAME (UTF-8), else WM_NAME
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool mapped = false;
};

struct SizeHints {
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
};

// An X connection of the test itself.
class XClient {
public:
    explicit XClient(const QString& display);
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    ~XClient();

    bool connected() const { return m_display != nullptr; }

    // Mapped top-level windows with their geometry: the children of the
    // root, or, under a window manager, the client windows inside its frames
    // (position on the root, size of the client).
    std::vector<WindowInfo> topLevelWindows();
    // Polls until a mapped top-level window satisfies `match`, at most
    // `timeout`.
    std::optional<WindowInfo> waitForWindow(const std::function<bool(const WindowInfo&)>& match,
                                            std::chrono::milliseconds timeout);
    // Polls until no mapped top-level window satisfies `match`.
    bool waitForNoWindow(const std::function<bool(const WindowInfo&)>& match, std::chrono::milliseconds timeout);
    std::optional<SizeHints> sizeHints(unsigned long window);
    // The window's icon (_NET_WM_ICON, its first image); null image when none.
    QImage icon(unsigned long window);
    // Every top-level window, mapped or not, one per line (for failure
    // messages).
    std::string describeWindows();
    // Asks the window to close, as a window manager's close button does
    // (WM_DELETE_WINDOW).
    bool sendCloseRequest(unsigned long window);
    // Resizes the window as a window manager or the user dragging its border
    // would (the window's owner sees the new size in a ConfigureNotify).
    void resizeWindow(unsigned long window, int width, int height);

    // Takes the keyboard away from whichever window has it, as a system
    // dialog or a window switcher does: a small window of this client is
    // mapped and grabs the keyboard. False when the server refused the grab.
    bool grabKeyboardElsewhere();
    // Ends that grab; the focus goes back where it was.
    void releaseKeyboardGrab();

    // Input through the XTEST extension, as xdotool sends it (the system's
    // libXtst, loaded at the first call). Each returns once the server has
    // handled the event, so the window that gets it has been sent it. False
    // when the extension or the key is missing. One thread per client.
    bool fakeKey(const char* keysymName, bool press);
    // Moves the pointer to (x, y) of the root window.
    bool fakePointerMotion(int x, int y);

    // Whether a window manager holds the screen (the WM_S0 selection).
    bool windowManagerRunning();

    // Starts recording the creation of windows on the root; createdWindows()
    // then tells whether any was created since.
    void watchWindowCreation();
    bool windowCreatedSinceWatch();

private:
    std::vector<WindowInfo> allTopLevelWindows();

    void* m_display = nullptr; // the Xlib Display
    unsigned long m_grabWindow = 0;
};

struct ToolResult {
    bool finished = false;
    int exitCode = -1;
    QByteArray output;
};

// Runs a command-line tool with DISPLAY set, at most `timeout` (long enough
// for a tool that waits on the server, such as "windowfocus --sync", on a
// loaded machine).
ToolResult runTool(const QString& display, const QString& program, const QStringList& arguments,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Gives `window` the keyboard focus and presses `key` (xdotool key names:
// "Return", "Escape").
bool pressKey(const QString& display, unsigned long window, const QString& key);

// The whole screen as an image (also written to `path` when not empty).
std::optional<QImage> screenshot(const QString& display, const QString& path);

// Whether `colour` lies within `tolerance` of `expected` in each channel.
bool nearColour(QRgb colour, QRgb expected, int tolerance);
// Number of pixels in `area` of `image` near `expected`.
int countNear(const QImage& image, const QRect& area, QRgb expected, int tolerance);

// How many of the seven upper bars of the "smptebars" picture (75 %) of a
// `videoWidth` x `videoHeight` video show inside `window`, where the video is
// fitted with its aspect kept.
int smpteBarsShown(const QImage& screen, const WindowInfo& window, int videoWidth, int videoHeight);

}
