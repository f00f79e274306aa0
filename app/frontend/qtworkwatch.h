// Serves the main thread's Qt events from the UI toolkit's event loop, waking
// that loop only when Qt has work: a posted event (a queued signal from any
// thread, a deferred deletion), a due Qt timer or a ready socket or process
// notifier.
//
// Qt's dispatcher on this thread keeps its sources in GLib's default main
// context. After every pass of Qt's events the UI thread takes that
// context's descriptors and the time to its next timer: a timer of the UI
// toolkit serves Qt when that time comes (a due Qt timer wakes the UI thread
// alone), and a watcher thread polls the descriptors and posts one pass to
// the UI thread when one is ready; the context's own wake-up descriptor
// makes posted events from any thread count. Qt timers started by the
// launcher's own handlers are seen through the bridge's handler-return hook,
// which has the watch look again. Where Qt's dispatcher is not GLib's, a
// 10 ms timer serves Qt instead.

#pragma once

#include "ui/bridge/kivoui.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kivo_frontend {

class QtWorkWatch {
public:
    // `serve` runs on the UI thread whenever Qt has work; it passes Qt's
    // events (the watcher looks at Qt's sources again afterwards).
    explicit QtWorkWatch(std::function<void()> serve);
    ~QtWorkWatch();
    QtWorkWatch(const QtWorkWatch&) = delete;
    QtWorkWatch& operator=(const QtWorkWatch&) = delete;

    // Starts watching (UI thread) and has one pass served soon, for the work
    // queued before.
    void start();
    // Stops watching; nothing is served after it returns. UI thread.
    void stop();
    bool running() const;
    // False when the 10 ms timer serves Qt.
    bool watchesSources() const;

    // Takes a new look at Qt's sources, after code on the UI thread may have
    // started a Qt timer. Cheap when nothing changed. UI thread.
    void refresh();

    // Has one pass served soon, as for Qt work (at most one waits). Any
    // thread.
    void requestPass();

    // Passes served since the start.
    uint64_t passes() const;
    // Times the watcher thread woke from its poll since the start.
    uint64_t watcherWakes() const;

private:
    struct Shared;

    std::shared_ptr<Shared> m_shared;
    kivo_ui::Timer m_fallback;
};

}
