// Timed harness: one toolbar picture (closed handle, and open menu) rendered
// from scratch, against a refresh that finds nothing changed, measured in
// the same run. The baseline is the full render of the open menu; the
// unchanged refresh is reported as a ratio of it and as a share of a 60 Hz
// stream frame.

#include "streaming/toolbar/streamingtoolbar.h"
#include "streaming/toolbar/toolbaroverlay.h"

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace {

class DiscardingSink : public stream_toolbar::ToolbarOverlaySink {
public:
    void setToolbarSurface(SDL_Surface* surface) override { SDL_FreeSurface(surface); }
    void setToolbarPosition(int, int) override {}
};

// Nanoseconds per call of `step`, over at least `minimum` of wall time.
double timePerCall(const std::function<void()>& step, std::chrono::milliseconds minimum)
{
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < 3; ++i) {
        step(); // warm-up
    }
    long calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
        for (int i = 0; i < 16; ++i) {
            step();
        }
        calls += 16;
        now = Clock::now();
    } while (now - start < minimum);
    return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
}

}

int main()
{
    using namespace std::chrono_literals;
    stream_toolbar::StreamingToolbar toolbar;
    DiscardingSink sink;
    stream_toolbar::ToolbarPresenter presenter{toolbar, sink};
    const stream_toolbar::ToolbarEnvironment environment{1920, 1080, 1.0f, 90};
    toolbar.setRebootAvailable(true);
    toolbar.setStreamStats(8500, 20000, 60);

    // A changed hover forces a new picture on every refresh.
    int flip = 0;
    const auto changedRefresh = [&] {
        toolbar.hoveredRow = (flip++ & 1) != 0 ? 2 : 3;
        presenter.refresh(environment);
    };
    const double closed = timePerCall(changedRefresh, 1500ms);
    toolbar.setMenuOpen(true);
    const double open = timePerCall(changedRefresh, 1500ms);
    toolbar.hoveredRow = 5;
    presenter.refresh(environment);
    const uint64_t rendersBefore = presenter.renders();
    const double unchanged = timePerCall([&] { presenter.refresh(environment); }, 1500ms);
    if (presenter.renders() != rendersBefore) {
        std::fprintf(stderr, "an unchanged refresh rendered\n");
        return 1;
    }
    constexpr double kFrame60Hz = 1e9 / 60.0;
    std::printf("toolbar picture, handle only (52 x 52):        %10.1f us\n", closed / 1000);
    std::printf("toolbar picture, open menu (240 x 622), base:  %10.1f us\n", open / 1000);
    std::printf("refresh with nothing changed:                  %10.3f us\n", unchanged / 1000);
    std::printf("unchanged / open-menu picture:                 %10.6f\n", unchanged / open);
    std::printf("unchanged refresh share of a 60 Hz frame:      %10.6f %%\n", 100.0 * unchanged / kFrame60Hz);
    return 0;
}
