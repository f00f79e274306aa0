// `kivo`, the program the user starts: the launcher's first stage. It links
// the UI toolkit and the launcher window only (libkivo-ui-runtime.so). Without
// arguments it builds the launcher window, shows it and runs the toolkit's
// event loop until the window has drawn its first frame; then it loads the
// launcher itself (libkivo-launcher.so beside it: Qt's GUI and network
// modules, SDL, crash reporting and the service client, with the hundred
// shared libraries they bring, whose loading alone takes longer than the
// window's first frame) and runs it with that window. With arguments (an
// action, the prompt dialog, a stream) it shows nothing and the launcher
// library turns the process into the stream program.

#include "launcherstart.h"
#include "platform/programfolder.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Longest wait for the window's first frame; past it the launcher goes on
// and the window draws when its event loop runs again.
constexpr uint64_t kFirstFrameWaitMs = 1000;

void keepToolkitMessage(const char* text, void* messages)
{
    static_cast<std::vector<std::string>*>(messages)->emplace_back(text);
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
    LauncherStart start;
    if (argc <= 1) {
        showWindow(start);
    }
    // Beside this executable, never from the library search path.
    const std::string library = platform::fileBesideThisProgram(kLauncherLibraryName);
    void* handle = library.empty() ? nullptr : dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = library.empty() ? "this program's folder is unknown" : dlerror();
        std::fprintf(stderr, "Cannot load %s: %s\n", kLauncherLibraryName, error != nullptr ? error : "?");
        return 127;
    }
    auto* entry = reinterpret_cast<decltype(&kivo_launcher_main)>(dlsym(handle, kLauncherEntryName));
    if (entry == nullptr) {
        const char* error = dlerror();
        std::fprintf(stderr, "Cannot start the launcher in %s: %s\n", library.c_str(), error != nullptr ? error : "?");
        return 127;
    }
    return entry(argc, argv, &start);
}
