#pragma once

// For the tests that drive the real launcher from outside (Xvfb and xdotool):
// with KIVO_TEST_INSPECT_SOCKET naming a path, the launcher listens on a
// local socket there, only for its own user, and answers each connection
// with its window's visible items as the UI bridge lists them (JSON, see
// kivo_ui_window_elements), then closes it. The tests find the controls
// they click by their accessible labels there, so a change of the layout
// moves their clicks with it. Without the variable nothing listens.

#include "ui/bridge/kivoui.h"

#include <memory>

class QLocalServer;

namespace kivo_frontend {

class WindowInspection {
public:
    // Listening for `window` when the variable asks for it, else null.
    static std::unique_ptr<WindowInspection> startIfAsked(const kivo_ui::Component& window);
    ~WindowInspection();
    WindowInspection(const WindowInspection&) = delete;
    WindowInspection& operator=(const WindowInspection&) = delete;

private:
    explicit WindowInspection(const kivo_ui::Component& window);
    void answer();

    kivo_ui::Component m_window;
    std::unique_ptr<QLocalServer> m_server;
};

}
