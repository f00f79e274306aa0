// `kivo`, the program the user starts: the launcher's first stage. It links
// the UI toolkit and the launcher window only (libkivo-ui-runtime.so) and no
// Qt. With arguments (an action, the prompt dialog, a stream) it becomes
// kivo-stream before it loads anything. Without arguments (or with only "--",
// the end of the options) it makes the standard handles safe and installs
// the crash dump handler, builds the launcher window, shows it and runs the
// toolkit's event loop until the window has drawn its first frame; then it
// loads the launcher itself (libkivo-launcher.so beside it: Qt's GUI and
// network modules, SDL, crash reporting and the service client, with the
// hundred shared libraries they bring, whose loading alone takes longer than
// the window's first frame) and runs it with that window.

#include "launcherstart.h"
#include "platform/crashdump.h"
#include "platform/privatedirectory.h"
#include "platform/programfolder.h"
#include "platform/stdhandles.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest wait for the window's first frame; past it the launcher goes on
// and the window draws when its event loop runs again.
constexpr uint64_t kFirstFrameWaitMs = 1000;

void keepToolkitMessage(const char* text, void* messages)
{
    static_cast<std::vector<std::string>*>(messages)->emplace_back(text);
}

// The log directory the data paths give the launcher: the current directory
// in portable mode ("portable.dat" in it), else the user's private temporary
// folder. Empty when neither is known.
std::string logDirectory()
{
    char current[PATH_MAX];
    struct stat marker {};
    if (getcwd(current, sizeof(current)) != nullptr
        && stat((std::string(current) + "/portable.dat").c_str(), &marker) == 0) {
        return current;
    }
    return platform::userTempDirectoryPath();
}

void showWindow(LauncherStart& start)
{
    const char* backend = getenv("SLINT_BACKEND");
    if (backend == nullptr || *backend == '\0') {
        setenv("SLINT_BACKEND", "winit-software", 1);
    }
    // This starts the windowing backend: without a display it fails here.
    kivo_ui::Status status = kivo_ui::setToolkitMessageSink(&keepToolkitMessage, &start.toolkitMessages);
    // A window that cannot be built or shown is left to the launcher, which
    // tries again and reports the failure.
    auto window = status.ok() ? kivo_launcher::KiVoWindow::create(&status) : nullptr;
    if (window) {
        status = window->window().showUntilDrawn(kFirstFrameWaitMs);
        if (window->window().isVisible()) {
            start.window = std::move(window);
        }
    }
    if (!start.window) {
        start.windowError = status.message();
    }
    kivo_ui::setToolkitMessageSink(nullptr, nullptr);
}

}

int main(int argc, char* argv[])
{
    // Every command line but the launcher's is the stream program's.
    if (!isLauncherCommandLine(argc, argv)) {
        return platform::execProgramBesideThisOne(platform::kStreamProgramName, argv);
    }

    LauncherStart start;
    // Before the display connection (or any other descriptor) is opened: a
    // closed standard handle gets the null device, so that the connection
    // cannot take its number and receive the launcher's log lines, or be read
    // as its input. The launcher learns which were closed.
    start.handles = platform::captureStandardHandles();
    // Crashes from here on leave a dump; the launcher's crash reporting takes
    // over once it starts.
    start.logDirectory = logDirectory();
    start.crashDumpHandlerInstalled = platform::installCrashDumpHandler(start.logDirectory);

    showWindow(start);

    std::string error;
    auto* entry = reinterpret_cast<decltype(&kivo_launcher_main)>(
        platform::loadEntryBesideThisProgram(kLauncherLibraryName, kLauncherEntryName, error));
    if (entry == nullptr) {
        std::fprintf(stderr, "Cannot start the launcher from %s: %s\n", kLauncherLibraryName, error.c_str());
        return 127;
    }
    return entry(argc, argv, &start);
}
