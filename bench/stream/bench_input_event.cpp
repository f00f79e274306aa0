// Latency from an SDL input event to its encrypted packet at the receiving
// socket (kernel receive timestamp) on loopback: the event is pushed to
// SDL's queue, taken out as the stream window's loop does, handed to the
// stream input handler, and goes through the core's input stream (AES-CBC
// over TCP, as for an older host). Beside it, in the same run, the core's own
// figure: the same key posted straight to the core. Prints p50 and p99 of
// both and the handler's share on top of the core; the goal is at most
// 100 us at p99 on top of the core.
//
//   scripts/build bench && build/bench/bench/stream/bench_input_event [events]

#include "core/connection.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "core/platform.h"
#include "core/streamstages.h"
#include "settings/streamingpreferences.h"
#include "streaming/input/inputports.h"
#include "streaming/input/streaminputhandler.h"

#include "loopbacktiming.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <SDL.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

const char* kHostIp = "127.0.25.60";

std::vector<int64_t> measure(int events, int receiver, const std::function<void(int)>& send)
{
    std::vector<int64_t> latencies;
    latencies.reserve(size_t(events));
    for (int i = 0; i < events; i++) {
        const int64_t start = benchtiming::realtimeNs();
        send(i);
        const int64_t arrived = benchtiming::receiveStamped(receiver, 20, true);
        if (arrived < 0) {
            fprintf(stderr, "receive failed at event %d\n", i);
            exit(1);
        }
        latencies.push_back(arrived - start);
    }
    return latencies;
}

double percentileUs(std::vector<int64_t> ns, int percent)
{
    std::sort(ns.begin(), ns.end());
    return ns[ns.size() * size_t(percent) / 100] / 1000.0;
}

}

int main(int argc, char** argv)
{
    const int events = argc > 1 ? atoi(argv[1]) : 50000;
    // Settings of their own; the gamepad database download goes nowhere.
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoBench"));
    QCoreApplication::setApplicationName(QStringLiteral("input-event"));
    QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));
    QCoreApplication app(argc, argv);
    SDL_SetHint("SDL_JOYSTICK_DISABLE_UDEV", "1");
    if (SDL_Init(SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    initializeClocks();
    initializeSockets();

    parseAppVersion("4.1.0.0", hostVersionQuad);
    zeroStreamSettings(&streamSettings);
    for (int i = 0; i < 16; i++) {
        streamSettings.inputAesKey[i] = uint8_t(i * 17);
        streamSettings.inputAesIv[i] = uint8_t(i * 5 + 1);
    }
    sockaddr_in host = {};
    host.sin_family = AF_INET;
    inet_pton(AF_INET, kHostIp, &host.sin_addr);
    memcpy(&remoteAddress, &host, sizeof(host));
    remoteAddressLength = sizeof(host);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = host;
    address.sin_port = htons(35043);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) {
        perror("bind 35043");
        return 1;
    }
    prepareInputStream();
    if (launchInputStream() != 0) {
        fprintf(stderr, "launchInputStream failed\n");
        return 1;
    }
    int receiver = accept(listener, nullptr, nullptr);
    benchtiming::enableRxTimestamps(receiver);

    StreamingPreferences prefs;
    input::StreamInputHandler handler(input::systemInputServices(), prefs, 1920, 1080);

    printf("SDL key event -> encrypted packet at the receiving socket, %d events each\n", events);
    // Warm-up of both paths.
    measure(1000, receiver, [](int i) { postKeyEvent(0x41, (i & 1) ? KEY_ACTION_UP : KEY_ACTION_DOWN, 0); });

    const std::vector<int64_t> core = measure(events, receiver, [](int i) {
        postKeyEventFlagged(short(0x8041), (i & 1) ? KEY_ACTION_UP : KEY_ACTION_DOWN, 0, 0);
    });
    const std::vector<int64_t> handled = measure(events, receiver, [&handler](int i) {
        SDL_Event event{};
        event.type = (i & 1) ? SDL_KEYUP : SDL_KEYDOWN;
        event.key.state = (i & 1) ? SDL_RELEASED : SDL_PRESSED;
        event.key.keysym.scancode = SDL_SCANCODE_A;
        event.key.keysym.sym = SDLK_a;
        SDL_PushEvent(&event);
        SDL_Event taken;
        while (SDL_PollEvent(&taken)) {
            handler.processEvent(taken);
        }
    });

    const double coreP50 = percentileUs(core, 50), coreP99 = percentileUs(core, 99);
    const double p50 = percentileUs(handled, 50), p99 = percentileUs(handled, 99);
    printf("%-40s p50 %8.1f us  p99 %8.1f us\n", "core alone (post call)", coreP50, coreP99);
    printf("%-40s p50 %8.1f us  p99 %8.1f us\n", "SDL event through the input handler", p50, p99);
    printf("%-40s p50 %8.1f us  p99 %8.1f us   goal p99 <= 100 us: %s\n", "  on top of the core", p50 - coreP50,
           p99 - coreP99, p99 - coreP99 <= 100.0 ? "met" : "missed");

    haltInputStream();
    releaseInputStream();
    close(receiver);
    close(listener);
    cleanupSockets();
    SDL_Quit();
    return 0;
}
