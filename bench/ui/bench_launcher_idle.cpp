// CPU of the idle launcher: the real program on a private Xvfb server against
// the fake rental service, left alone on the sign-in sheet and then signed
// in, each for a measuring interval, in rounds (a fresh launcher each round).
// The figure is the launcher process's own CPU time (all its threads, from
// /proc/<pid>/stat utime + stime) as a share of one core over the interval,
// with the X server's beside it and the load average.
//
//   bench_launcher_idle <program> [seconds per state, default 30] [rounds, default 3]
//
// It fails when the launcher does not reach a state, leaves it during the
// interval or ends.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

// After Qt: Xlib's macros would clash with its names.
#include "benchxvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The header's accent buttons (log-in signed out, start signed in) on their
// rows, and the dialog card (the sign-in sheet, the start-up notices).
constexpr unsigned long kAccent = 0x9BACFF;
// Matched with a tolerance of 6 per channel in cardPixels, tighter than the accent's 12.
constexpr unsigned long kDialogCard = 0x202A40;
// Row, in window coordinates, where accentOnRow looks for the log-in button while signed out.
constexpr int kPillRowShort = 16;
// Row where the start button's accent is looked for once signed in. Which row holds the accent
// tells the two states apart.
constexpr int kPillRowTall = 30;
// Card pixels above which the card counts as shown. In an 800x600 window the sampled area is
// 400x200 = 80000 pixels, so this is about 6 % of it.
constexpr int kCardShown = 5000;

// Compares the pixel and the colour channel by channel, on bits 16-23, 8-15 and 0-7. Example:
// 0x97B0FF against 0x9BACFF differs by 4, 4 and 0, within a tolerance of 12.
bool near(unsigned long pixel, unsigned long colour, int tolerance)
{
    for (int shift : {16, 8, 0}) {
        const int a = int((pixel >> shift) & 0xFF);
        const int b = int((colour >> shift) & 0xFF);
        if (std::abs(a - b) > tolerance) {
            return false;
        }
    }
    return true;
}

// Size as it was when the window was found. LauncherScreen samples with these dimensions even if
// the window later changes size.
struct LauncherWindow {
    Window id = 0;
    int width = 0;
    int height = 0;
};

// The launcher's main window.
std::optional<LauncherWindow> findWindow(Display* x)
{
    // Keeps the window the visitor passes to the callback, with the size from its attributes. The
    // result stays empty if the callback is never called.
    std::optional<LauncherWindow> found;
    benchx::visitLauncherWindows(x, 400, 300, [&](Window window, const XWindowAttributes& attributes) {
        found = LauncherWindow {window, attributes.width, attributes.height};
        return true;
    });
    return found;
}

class LauncherScreen {
public:
    // Reads the window's pixels straight from the X server, so every check shows what is on screen
    // at the moment of the call.
    explicit LauncherScreen(Display* x, LauncherWindow window) : m_x(x), m_window(window) {}

    // Centre x of the first run of at least 20 accent pixels on `row`, or -1.
    int accentOnRow(int row) const
    {
        // A one-row image. It is null when the read fails, for example for a window that has gone,
        // and the installed error handler keeps that from ending the program.
        XImage* image = XGetImage(m_x, m_window.id, 0, row, unsigned(m_window.width), 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return -1;
        }
        int start = -1;
        int centre = -1;
        // Runs one step past the last pixel. That step always counts as a miss, so a run that
        // reaches the right edge is still closed and measured.
        for (int px = 0; px <= m_window.width && centre < 0; px++) {
            const bool hit = px < m_window.width && near(XGetPixel(image, px, 0), kAccent, 12);
            if (hit && start < 0) {
                start = px;
            } else if (!hit && start >= 0) {
                // Example: accent from 100 to 139, with the miss at 140, is 40 pixels long, so
                // centre = (100 + 140) / 2 = 120. A run shorter than 20 is dropped and the search
                // goes on.
                if (px - start >= 20) {
                    centre = (start + px) / 2;
                }
                start = -1;
            }
        }
        XDestroyImage(image);
        return centre;
    }

    // Pixels of the dialog card in the middle of the window.
    int cardPixels() const
    {
        // Samples the middle half of the width and the middle third of the height. For 800x600
        // that is the 400x200 block starting at (200, 200).
        const int left = m_window.width / 4;
        const int top = m_window.height / 3;
        XImage* image = XGetImage(m_x, m_window.id, left, top, unsigned(m_window.width / 2),
                                  unsigned(m_window.height / 3), AllPlanes, ZPixmap);
        // -1 when the image cannot be read. It compares as "not shown" against kCardShown.
        if (image == nullptr) {
            return -1;
        }
        int count = 0;
        for (int py = 0; py < m_window.height / 3; py++) {
            for (int px = 0; px < m_window.width / 2; px++) {
                count += near(XGetPixel(image, px, py), kDialogCard, 6) ? 1 : 0;
            }
        }
        XDestroyImage(image);
        return count;
    }

    Window id() const { return m_window.id; }

private:
    Display* m_x;
    LauncherWindow m_window;
};

// Polls every 100 ms, then checks once more after the deadline, so a condition that became true
// during the last sleep still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) {
            return true;
        }
        QThread::msleep(100);
    }
    return done();
}

// Runs xdotool against the Xvfb display. True only for a normal exit with code 0 within 20 s.
bool xdotool(const QString& display, const QStringList& arguments)
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), arguments);
    return tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// User plus system CPU time of a process in seconds, from /proc/<pid>/stat.
std::optional<double> cpuSeconds(qint64 pid)
{
    // A process that is gone cannot be opened and gives nullopt.
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray text = file.readAll();
    // The fields after the command name, which ends at the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line: 12 and 13 here.
    if (fields.size() < 14) {
        return std::nullopt;
    }
    // utime and stime are in clock ticks. Example: 250 + 50 ticks at 100 ticks per second gives
    // 3.0 s.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// CPU shares in percent of one core, which can pass 100 for a process with several busy threads,
// and the load average text before and after the interval.
struct Sample {
    double launcherPercent = 0;
    double serverPercent = 0;
    std::string loadBefore;
    std::string loadAfter;
};

// The launcher's and the X server's CPU over `seconds`, as a share of one
// core; fails when `stillThere` no longer holds afterwards.
std::optional<Sample> measure(qint64 launcher, qint64 server, int seconds, const std::function<bool()>& stillThere)
{
    // The load is read on both sides of the interval so a busy machine can be seen beside the
    // figures.
    Sample sample;
    sample.loadBefore = benchx::loadAverage();
    const std::optional<double> launcherStart = cpuSeconds(launcher);
    const std::optional<double> serverStart = cpuSeconds(server);
    const Clock::time_point start = Clock::now();
    QThread::sleep(seconds);
    const std::optional<double> launcherEnd = cpuSeconds(launcher);
    const std::optional<double> serverEnd = cpuSeconds(server);
    // Wall time comes from the steady clock, not from `seconds`, so any overshoot of the sleep is
    // in the divisor. Example: 0.3 s of CPU over 30.0 s gives 1 %.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    sample.loadAfter = benchx::loadAverage();
    // Any failed read, or a state that no longer holds, discards the whole interval.
    if (!launcherStart || !launcherEnd || !serverStart || !serverEnd || !stillThere()) {
        return std::nullopt;
    }
    sample.launcherPercent = 100.0 * (*launcherEnd - *launcherStart) / wall;
    sample.serverPercent = 100.0 * (*serverEnd - *serverStart) / wall;
    return sample;
}

// One round's service, launcher and private directory tree. The destructor kills the launcher
// before the service, and root, declared first, is removed last, after both processes are down.
struct Run {
    QTemporaryDir root;
    QProcess service;
    QProcess launcher;
    QString baseUrl;

    ~Run()
    {
        for (QProcess* process : {&launcher, &service}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }
};

// PYTHONPATH lets python3 find the rental_service module in the source tree's fakes. The service's
// first stdout line must be JSON with base_url. A missing line, bad JSON or an empty URL, after
// waiting up to 30 s, returns false.
bool startService(Run& run)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(KIVO_SOURCE_DIR "/tests/fakes"));
    run.service.setProcessEnvironment(env);
    run.service.setProcessChannelMode(QProcess::SeparateChannels);
    run.service.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-m"), QStringLiteral("rental_service"), QStringLiteral("--log"),
                       run.root.filePath(QStringLiteral("requests.jsonl"))});
    if (!run.service.waitForStarted(10000)) {
        return false;
    }
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (!run.service.canReadLine() && Clock::now() < end) {
        run.service.waitForReadyRead(1000);
    }
    const QByteArray line = run.service.readLine();
    run.baseUrl = QJsonDocument::fromJson(line).object().value(QStringLiteral("base_url")).toString();
    return !run.baseUrl.isEmpty();
}

// Every subdirectory must be new, and the runtime directory gets mode 0700. Wayland, the session
// bus, the Qt platform and the backend choice are removed from the environment so the launcher
// runs on the given Xvfb display with no inherited desktop session.
bool startLauncher(Run& run, const QString& program, const QString& display)
{
    QDir dir(run.root.path());
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp", "work"}) {
        if (!dir.mkdir(QLatin1String(sub))) {
            return false;
        }
    }
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("SLINT_BACKEND"));
    env.remove(QStringLiteral("KIVO_ENABLE_HOST_POLLING"));
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    env.insert(QStringLiteral("KIVO_STUN_SERVER"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("KIVO_CONNECTION_TEST_SERVER"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("KIVO_TEST_ALLOW_PLAIN_SERVICE"), QStringLiteral("1"));
    {
        // The settings are written and synced in their own scope before the launcher starts, so it
        // reads the fake service's URL on its first load. The data server points at an address on
        // loopback.
        QSettings settings(dir.filePath(QStringLiteral("config/Ki:VO Quorel Inc./Ki:VO 카노비.conf")),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("service/baseUrl"), run.baseUrl);
        settings.setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));
        settings.sync();
    }
    run.launcher.setProcessEnvironment(env);
    run.launcher.setWorkingDirectory(dir.filePath(QStringLiteral("work")));
    run.launcher.setProcessChannelMode(QProcess::MergedChannels);
    // The launcher's merged output goes to a file in its working directory instead of a pipe no
    // one reads.
    run.launcher.setStandardOutputFile(dir.filePath(QStringLiteral("work/launcher-output.log")));
    run.launcher.start(program, {});
    return run.launcher.waitForStarted(10000);
}

// One value per round for each state, in the order the rounds ran.
struct Figures {
    std::vector<double> launcher;
    std::vector<double> server;
};

// Prints one state's interval and keeps its figures.
void report(int round, const char* state, const Sample& sample, Figures& figures)
{
    std::printf("round %d  %-14s launcher %.2f %% of a core, Xvfb %.2f %%  (load %s -> %s)\n", round, state,
                sample.launcherPercent, sample.serverPercent, sample.loadBefore.c_str(), sample.loadAfter.c_str());
    std::fflush(stdout);
    figures.launcher.push_back(sample.launcherPercent);
    figures.server.push_back(sample.serverPercent);
}

// Needs at least one value. main only reaches this after every round succeeded, and rounds is at
// least 1. The median is the upper middle value.
void printFigures(const char* state, const Figures& figures)
{
    std::vector<double> sorted = figures.launcher;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double value : sorted) {
        sum += value;
    }
    std::printf("%-16s launcher %% of a core: median %.2f  range %.2f-%.2f  mean %.2f  (goal <= 1)\n", state,
                sorted[sorted.size() / 2], sorted.front(), sorted.back(), sum / double(sorted.size()));
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [seconds per state] [rounds]\n", argv[0]);
        return 2;
    }
    // Started in a working directory of its own.
    const QString program = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    // A non-numeric argument reads as 0 and is raised to 1. "abc" gives 1 second per state.
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    benchx::Xvfb server;
    if (!server.start()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    // Xlib's default error handler ends the process. Returning 0 instead turns errors, such as
    // reading a window that has closed, into null images that the checks handle.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* x = XOpenDisplay(server.display.c_str());
    if (x == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", server.display.c_str());
        return 1;
    }
    const QString display = QString::fromStdString(server.display);

    Figures signInSheet;
    Figures signedIn;
    // A fresh Run per round: new service, new home, new launcher. Any failure returns 1 at once,
    // so every Figures list ends up with exactly `rounds` values.
    for (int round = 1; round <= rounds; round++) {
        Run run;
        if (!run.root.isValid() || !startService(run)) {
            std::fprintf(stderr, "the fake rental service did not start\n");
            return 1;
        }
        if (!startLauncher(run, program, display)) {
            std::fprintf(stderr, "the launcher did not start\n");
            return 1;
        }
        std::optional<LauncherWindow> window;
        // The wait's own result is ignored. Whether the window was found is checked just below.
        waitFor([&] { return (window = findWindow(x)).has_value(); }, std::chrono::seconds(30));
        if (!window) {
            std::fprintf(stderr, "the launcher's window never showed\n");
            return 1;
        }
        // The pixel checks use the size the window had when it was found.
        LauncherScreen screen(x, *window);
        const QString windowId = QString::number(screen.id());
        // Keys go to the focused window, as a user's do.
        const auto press = [&](const char* key) {
            return xdotool(display, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), windowId}) &&
                   xdotool(display, {QStringLiteral("key"), QLatin1String(key)});
        };
        // The start-up notices of this machine (no hardware decoder) come
        // once the decoder test has ended; Return accepts each.
        waitFor([&] { return screen.cardPixels() > kCardShown; }, std::chrono::seconds(15));
        // Accepts at most five notices. After each Return it waits up to 2 s for the card to
        // close.
        for (int i = 0; i < 5 && screen.cardPixels() > kCardShown; i++) {
            press("Return");
            waitFor([&] { return screen.cardPixels() <= kCardShown; }, std::chrono::seconds(2));
        }
        int login = -1;
        // The signed-out home is confirmed by an accent run on the short row with no card on
        // screen. `login` then gives the x to click.
        waitFor([&] { return (login = screen.accentOnRow(kPillRowShort)) >= 0; }, std::chrono::seconds(20));
        if (login < 0 || screen.cardPixels() > kCardShown) {
            std::fprintf(stderr, "round %d: the signed-out home page never showed\n", round);
            return 1;
        }
        // The sign-in sheet.
        xdotool(display, {QStringLiteral("mousemove"), QStringLiteral("--window"), windowId, QString::number(login),
                          QString::number(kPillRowShort), QStringLiteral("click"), QStringLiteral("1")});
        // The sign-in sheet shows as the dialog card.
        if (!waitFor([&] { return screen.cardPixels() > kCardShown; }, std::chrono::seconds(20))) {
            std::fprintf(stderr, "round %d: the sign-in sheet did not open\n", round);
            return 1;
        }
        // Gives the change of state 2 s before the CPU count starts.
        QThread::sleep(2); // settle
        // Read once; the same process is measured in both states.
        const qint64 launcherPid = run.launcher.processId();
        // The interval counts only if the launcher is still running and the sheet is still shown
        // at its end.
        std::optional<Sample> sheet = measure(launcherPid, server.pid, seconds, [&] {
            return run.launcher.state() == QProcess::Running && screen.cardPixels() > kCardShown;
        });
        if (!sheet) {
            std::fprintf(stderr, "round %d: the launcher left the sign-in sheet or ended\n", round);
            return 1;
        }
        report(round, "sign-in sheet", *sheet, signInSheet);

        // Signed in by typed keys.
        if (!xdotool(display, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), windowId}) ||
            !xdotool(display, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                               QStringLiteral("tester")}) ||
            !press("Return") ||
            !xdotool(display, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                               QStringLiteral("tester-password")}) ||
            !press("Return")) {
            // User name, Return, password, Return. Each press refocuses the launcher's window
            // first, and any xdotool failure ends the benchmark.
            std::fprintf(stderr, "round %d: typing failed\n", round);
            return 1;
        }
        // Signed in means the accent has moved to the tall row and no card remains.
        if (!waitFor([&] { return screen.accentOnRow(kPillRowTall) >= 0 && screen.cardPixels() <= kCardShown; },
                     std::chrono::seconds(20))) {
            std::fprintf(stderr, "round %d: the launcher did not sign in\n", round);
            return 1;
        }
        QThread::sleep(2);
        // This interval counts only while the signed-in row still shows at its end.
        std::optional<Sample> home = measure(launcherPid, server.pid, seconds, [&] {
            return run.launcher.state() == QProcess::Running && screen.accentOnRow(kPillRowTall) >= 0;
        });
        if (!home) {
            std::fprintf(stderr, "round %d: the launcher was signed out or ended\n", round);
            return 1;
        }
        report(round, "signed in", *home, signedIn);
    }
    XCloseDisplay(x);
    // Printed only when every round of both states succeeded.
    std::printf("%d rounds of %d s each, load average %s\n", rounds, seconds, benchx::loadAverage().c_str());
    printFigures("sign-in sheet", signInSheet);
    printFigures("signed in", signedIn);
    return 0;
}
