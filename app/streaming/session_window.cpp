// The stream window: its place and size, the full-screen display mode, its
// creation, and the decoder and renderer that its events (re-)create.

#include "streaming/session.h"

#include "core/controlstream.h"
#include "platform/windowevents.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "shell/discordstatuspublisher.h"
#include "streaming/audio/sessionaudio.h"
#include "streaming/streamutils.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <cmath>
#include <cstring>

namespace {

// Queues a user event carrying the given code through platform::pushWindowEvent; the renderer
// flush request uses it.
void pushUserEvent(int code)
{
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    platform::pushWindowEvent(&event);
}

}

// The display is picked in this order: the existing window's display; otherwise the SDL display
// whose top-left corner equals the Qt window's screen; otherwise the display under the global
// mouse; otherwise 0. The size is 80% of the usable bounds, rounded up, made even and letterboxed
// to the stream. The stream's own size is used when it is smaller in both dimensions.
void Session::pickWindowGeometry(int* x, int* y, int* width, int* height)
{
    int display = 0;
    if (m_window != nullptr) {
        display = SDL_GetWindowDisplayIndex(m_window);
    }
    else if (m_qtWindow != nullptr) {
        QScreen* screen = m_qtWindow->screen();
        if (screen == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Qt window is not associated with a QScreen!");
        }
        else {
            const QRect geometry = screen->geometry();
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Qt UI screen is at (%d,%d)", geometry.x(), geometry.y());
            for (int i = 0; i < SDL_GetNumVideoDisplays(); i++) {
                SDL_Rect bounds;
                if (SDL_GetDisplayBounds(i, &bounds) != 0) {
                    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayBounds(%d) failed: %s", i,
                                SDL_GetError());
                    continue;
                }
                if (bounds.x == geometry.x() && bounds.y == geometry.y()) {
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL found matching display %d", i);
                    display = i;
                    break;
                }
            }
        }
    }
    else {
        int mouseX = 0, mouseY = 0;
        SDL_GetGlobalMouseState(&mouseX, &mouseY);
        const SDL_Point point{mouseX, mouseY};
        for (int i = 0; i < SDL_GetNumVideoDisplays(); i++) {
            SDL_Rect bounds;
            if (SDL_GetDisplayBounds(i, &bounds) == 0 && SDL_PointInRect(&point, &bounds)) {
                display = i;
                break;
            }
        }
    }
    // SDL_GetWindowDisplayIndex returns a negative value on failure, so display 0 is used instead.
    if (display < 0) {
        display = 0;
    }

    SDL_Rect usable;
    // If the usable bounds cannot be read, the window falls back to the configured stream size.
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayUsableBounds() failed: %s", SDL_GetError());
        *width = m_streamConfig.width;
        *height = m_streamConfig.height;
    }
    else {
        // For example, usable bounds of 1920x1040 give a 1536x832 box before letterboxing.
        SDL_Rect box{0, 0, (int)std::ceil(usable.w * 0.8), (int)std::ceil(usable.h * 0.8)};
        // Clearing the low bit makes each side even; for example, 833 becomes 832.
        box.w &= ~1;
        box.h &= ~1;
        const SDL_Rect source{0, 0, m_streamConfig.width, m_streamConfig.height};
        letterboxRect(source, &box);
        if (m_streamConfig.width < box.w && m_streamConfig.height < box.h) {
            *width = m_streamConfig.width;
            *height = m_streamConfig.height;
        }
        else {
            *width = box.w;
            *height = box.h;
        }
    }
    *x = *y = (int)SDL_WINDOWPOS_CENTERED_DISPLAY(display);
}

// Prefers modes at the desktop resolution whose refresh rate is a multiple of the stream fps,
// taking the highest such rate. Next come modes at least as large as the video with such a rate,
// choosing the closest aspect ratio. The desktop mode is the last resort. At 60 fps, for example,
// 60 and 120 Hz qualify but 144 Hz does not.
void Session::chooseFullScreenDisplayMode()
{
    const int display = SDL_GetWindowDisplayIndex(m_window);
    SDL_DisplayMode desktop;
    if (SDL_GetDesktopDisplayMode(display, &desktop) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDesktopDisplayMode() failed: %s", SDL_GetError());
        return;
    }
    // The host's active video size wins over the configured size when it is positive.
    const int videoWidth = m_activeVideoWidth.load() > 0 ? m_activeVideoWidth.load() : m_streamConfig.width;
    const int videoHeight = m_activeVideoHeight.load() > 0 ? m_activeVideoHeight.load() : m_streamConfig.height;
    // When the desktop mode is smaller than the video, nativeDisplayMode replaces it; if that
    // fails, no mode is set at all.
    if (desktop.w < videoWidth || desktop.h < videoHeight) {
        SDL_Rect bounds;
        if (!nativeDisplayMode(display, &desktop, &bounds)) {
            return;
        }
    }
    // An fps of zero becomes 60, which also keeps the modulo below from dividing by zero.
    const int fps = m_streamConfig.fps > 0 ? m_streamConfig.fps : 60;
    SDL_DisplayMode best{};
    bool found = false;
    for (int i = 0; i < SDL_GetNumDisplayModes(display); i++) {
        SDL_DisplayMode mode;
        if (SDL_GetDisplayMode(display, i, &mode) != 0) {
            continue;
        }
        // A mode that reports a refresh rate of 0 passes the multiple test, since 0 % fps is 0.
        if (mode.w == desktop.w && mode.h == desktop.h && mode.refresh_rate % fps == 0) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Found display mode with desktop resolution: %dx%dx%d", mode.w,
                        mode.h, mode.refresh_rate);
            if (!found || mode.refresh_rate > best.refresh_rate) {
                best = mode;
                found = true;
            }
        }
    }
    if (!found) {
        const float videoAspect = (float)videoWidth / (float)videoHeight;
        for (int i = 0; i < SDL_GetNumDisplayModes(display); i++) {
            SDL_DisplayMode mode;
            if (SDL_GetDisplayMode(display, i, &mode) != 0) {
                continue;
            }
            if (mode.w >= videoWidth && mode.h >= videoHeight && mode.refresh_rate % fps == 0) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Found display mode with video resolution: %dx%dx%d",
                            mode.w, mode.h, mode.refresh_rate);
                // Only modes whose refresh rate is not below the current best are considered.
                // Among them, an aspect distance that is equal or smaller wins, so later ties
                // replace earlier ones. The 1e9 sentinel makes the first candidate always
                // accepted.
                if (mode.refresh_rate >= best.refresh_rate) {
                    const float distance = std::fabs((float)mode.w / (float)mode.h - videoAspect);
                    const float bestDistance =
                        found ? std::fabs((float)best.w / (float)best.h - videoAspect) : 1e9f;
                    if (distance <= bestDistance) {
                        best = mode;
                        found = true;
                    }
                }
            }
        }
    }
    if (!found) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No matching display mode found; using desktop mode");
        best = desktop;
    }
    const uint32_t flags = SDL_GetWindowFlags(m_window);
    // SDL_WINDOW_FULLSCREEN_DESKTOP contains the FULLSCREEN bit. This test therefore logs only for
    // exclusive full screen, but the mode is set either way.
    if ((flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Chosen best display mode: %dx%dx%d", best.w, best.h,
                    best.refresh_rate);
    }
    SDL_SetWindowDisplayMode(m_window, &best);
}

// Returns false only when window creation fails both with and without the platform's extra flags.
// All later steps assume m_window is valid.
bool Session::createWindow()
{
    int x = 0, y = 0, width = 0, height = 0;
    pickWindowGeometry(&x, &y, &width, &height);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);

    uint32_t flags = SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
    if (m_preferences->alwaysOnTop) {
        flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    }
    // A windowed stream inherits the Qt window's maximized or minimized state.
    if (!m_isFullScreen && m_qtWindow != nullptr) {
        if (m_qtWindow->windowStates() & Qt::WindowMaximized) {
            flags |= SDL_WINDOW_MAXIMIZED;
        }
        if (m_qtWindow->windowStates() & Qt::WindowMinimized) {
            flags |= SDL_WINDOW_MINIMIZED;
        }
    }
    // The title is the remaining-time text. The minutes are also kept in m_lastRemainingMinutes.
    const int minutes = NetworkManager::s_remainingMinutes.get();
    const QByteArray title = getRemainingTimeText(minutes).toUtf8();
    m_window = SDL_CreateWindow(title.constData(), x, y, width, height, flags | extraSdlWindowFlags());
    if (m_window == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateWindow() failed with platform flags: %s",
                    SDL_GetError());
        m_window = SDL_CreateWindow(title.constData(), x, y, width, height, flags);
        if (m_window == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateWindow() failed: %s", SDL_GetError());
            return false;
        }
    }
    emit streamingWindowPresentChanged(true);
    const bool visible = !(SDL_GetWindowFlags(m_window) & SDL_WINDOW_HIDDEN);
    // The visibility signal is emitted only when the stored value actually changes.
    if (m_windowVisible.exchange(visible) != visible) {
        emit streamingWindowVisibleChanged(visible);
    }
    m_lastRemainingMinutes = minutes;
    if (m_inputHandler != nullptr) {
        m_inputHandler->setWindow(m_window);
    }
    // The toolbar is placed after the input handler has the window and before the display mode and
    // full-screen switch.
    placeToolbarInWindow();
    chooseFullScreenDisplayMode();
    if (m_isFullScreen) {
        SDL_SetWindowFullscreen(m_window, m_fullScreenFlag);
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    const bool wayland = driver != nullptr && strcmp(driver, "wayland") == 0;
    // Under Wayland the mouse is captured on the first window enter; elsewhere it is captured
    // after the first decoder is created.
    m_captureOnFirstEnter = wayland;
    m_captureAfterFirstDecoder = !wayland;
    // With text input stopped, SDL produces no SDL_TEXTINPUT events for the stream window.
    SDL_StopTextInput();
    if (m_preferences->keepAwake) {
        SDL_DisableScreenSaver();
    }
    // On eglfs the Qt cursor is hidden by overriding it with a blank cursor.
    if (QGuiApplication::platformName() == QLatin1String("eglfs")) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
    }
    SDL_SetHint("SDL_TIMER_RESOLUTION", "1");
    m_currentDisplayIndex = SDL_GetWindowDisplayIndex(m_window);
    m_discordPublisher = std::make_unique<DiscordStatusPublisher>(*m_preferences, QStringLiteral("KiVo카노비"));
    m_overlayManager.enableSlot(Overlay::SlotStatistics, m_preferences->showPerformanceOverlay);
    {
        // Notifications are accepted only from this point on, and the flag is set under the shared
        // mutex.
        std::lock_guard<std::mutex> guard(s_notificationMutex);
        s_acceptNotifications = true;
    }
    // The no-video watchdog is armed with the tick at which the window became ready.
    armNoVideoWatchdog(SDL_GetTicks());
    return true;
}

// Holds m_decoderLock for the whole rebuild, and both return paths release it. The old decoder is
// deleted before anything else. While m_pendingRendererFlushes is above zero, handleWindowEvent
// drops renderer events.
bool Session::recreateDecoder()
{
    SDL_AtomicLock(&m_decoderLock);
    delete m_videoDecoder;
    m_videoDecoder = nullptr;

    SDL_PumpEvents();
    m_pendingRendererFlushes++;
    pushUserEvent(kEventRendererFlush);

    // If the window has moved to another display, the full-screen mode is chosen again for that
    // display.
    const int display = SDL_GetWindowDisplayIndex(m_window);
    if (display != m_currentDisplayIndex) {
        m_currentDisplayIndex = display;
        chooseFullScreenDisplayMode();
    }
    SDL_PumpEvents();
    // Render device and target reset events queued up to this point are discarded.
    SDL_FlushEvent(SDL_RENDER_DEVICE_RESET);
    SDL_FlushEvent(SDL_RENDER_TARGETS_RESET);

    const int fps = m_activeVideoFrameRate.load() > 0 ? m_activeVideoFrameRate.load() : m_streamConfig.fps;
    bool vsync = false;
    bool pacing = false;
    // V-sync is off when the display rate plus 5 is below the configured fps; for example, 65 <
    // 120 for a 60 Hz display and a 120 fps stream. Frame pacing needs V-sync.
    if (windowDisplayHz(m_window) + 5 < m_streamConfig.fps) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Disabling V-sync because refresh rate limit exceeded");
    }
    else {
        vsync = m_preferences->enableVsync;
        pacing = vsync && m_preferences->framePacing;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "V-sync %s", vsync ? "enabled" : "disabled");
    // The core link is created once and reused by later decoders.
    if (m_coreLink == nullptr) {
        m_coreLink.reset(newCoreLink(this));
    }
    auto* decoder = new FFmpegVideoDecoder(false, m_coreLink.get(), &m_overlayManager,
                                           rendererFactoriesMaker() ? rendererFactoriesMaker()(&m_overlayManager)
                                                                    : defaultRendererFactories(&m_overlayManager));
    DECODER_PARAMETERS params{};
    params.window = m_window;
    params.videoDecoderSelection = m_preferences->videoDecoderSelection;
    // Active format and size from the host win; the configured values are used while they are
    // zero.
    params.videoFormat = m_activeVideoFormat.load() != 0 ? m_activeVideoFormat.load() : m_streamConfig.videoFormatMask;
    params.width = m_activeVideoWidth.load() > 0 ? m_activeVideoWidth.load() : m_streamConfig.width;
    params.height = m_activeVideoHeight.load() > 0 ? m_activeVideoHeight.load() : m_streamConfig.height;
    params.frameRate = fps;
    params.enableVsync = vsync;
    params.enableFramePacing = pacing;
    // On failure the decoder is deleted, the lock released and an error emitted. m_videoDecoder
    // stays null, so a later SHOWN event counts as a renderer event and tries again.
    if (!decoder->initialize(&params)) {
        delete decoder;
        SDL_AtomicUnlock(&m_decoderLock);
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load FFmpeg decoder");
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to recreate decoder after reset");
        emit displayLaunchError(
            tr("Unable to initialize video decoder. Please check your streaming settings and try again."));
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "FFmpeg-based video decoder chosen");
    m_videoDecoder = decoder;
    // The mouse is captured after the first decoder succeeds, but not while recovery is shown. The
    // flag is cleared only once capture has happened.
    if (m_captureAfterFirstDecoder && !m_recoveryShown.load()) {
        if (m_inputHandler != nullptr) {
            m_inputHandler->setMouseCaptured(true);
        }
        m_captureAfterFirstDecoder = false;
    }
    // Once the new decoder is in place, a fresh IDR frame is requested and the host's HDR state is
    // applied.
    askHostForIdr();
    m_videoDecoder->applyHdrMode(hostHdrEnabled());
    if (m_inputHandler != nullptr) {
        m_inputHandler->applyPointerConfinement();
    }
    SDL_AtomicUnlock(&m_decoderLock);
    return true;
}

void Session::handleWindowEvent(const SDL_Event& event)
{
    const uint8_t id = event.window.event;
    switch (id) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_HIDDEN: {
        const bool visible = id == SDL_WINDOWEVENT_SHOWN;
        // The visibility signal is emitted only on a real change.
        if (m_windowVisible.exchange(visible) != visible) {
            emit streamingWindowVisibleChanged(visible);
        }
        break;
    }
    case SDL_WINDOWEVENT_LEAVE:
        if (m_inputHandler != nullptr) {
            m_inputHandler->notifyMouseLeave();
        }
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        if (m_preferences->muteOnFocusLoss && m_audio != nullptr) {
            m_audio->setMuted(false);
        }
        if (m_inputHandler != nullptr) {
            m_inputHandler->setKeyboardHookActive(true);
            // Focus gain restores mouse capture only outside recovery and when the window really
            // has input focus. The capture remembered from before recovery is used once and then
            // cleared.
            if (!m_recoveryShown.load() && (SDL_GetWindowFlags(m_window) & SDL_WINDOW_INPUT_FOCUS)) {
                if (m_mouseCapturedBeforeRecovery) {
                    m_inputHandler->setMouseCaptured(true);
                    m_mouseCapturedBeforeRecovery = false;
                }
                m_inputHandler->notifyFocusGained();
            }
        }
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        if (m_preferences->muteOnFocusLoss && m_audio != nullptr) {
            m_audio->setMuted(true);
        }
        if (m_inputHandler != nullptr) {
            m_inputHandler->setKeyboardHookActive(false);
            m_inputHandler->notifyFocusLost();
        }
        break;
    default:
        break;
    }
    // Wayland's first-enter capture, done once and skipped while recovery is shown.
    if (!m_recoveryShown.load() && m_captureOnFirstEnter && id == SDL_WINDOWEVENT_ENTER) {
        if (m_inputHandler != nullptr) {
            m_inputHandler->setMouseCaptured(true);
        }
        m_captureOnFirstEnter = false;
    }

    if (id == SDL_WINDOWEVENT_SIZE_CHANGED) {
        refreshToolbarOverlay();
    }
    // Renderer work happens only for size changes, display changes, or SHOWN with no decoder, and
    // never while the window is minimized.
    const bool rendererEvent = id == SDL_WINDOWEVENT_SIZE_CHANGED || id == SDL_WINDOWEVENT_DISPLAY_CHANGED ||
                               (id == SDL_WINDOWEVENT_SHOWN && m_videoDecoder == nullptr);
    if (!rendererEvent || (SDL_GetWindowFlags(m_window) & SDL_WINDOW_MINIMIZED)) {
        return;
    }
    // While a queued renderer flush is pending, these events are dropped.
    if (m_pendingRendererFlushes > 0) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Dropping window event during flush: %d (%d %d)", id,
                    event.window.data1, event.window.data2);
        return;
    }
    // Without a decoder, a rebuild is needed. Otherwise the size and any display move go into a
    // change record for the decoder. A move between displays whose refresh rates differ, or cannot
    // be read, forces a rebuild.
    bool recreate = m_videoDecoder == nullptr;
    if (!recreate) {
        WINDOW_CHANGE_RECORD record{};
        record.window = m_window;
        if (id == SDL_WINDOWEVENT_SIZE_CHANGED) {
            record.flags |= WINDOW_CHANGE_SIZE;
            record.width = event.window.data1;
            record.height = event.window.data2;
        }
        const int display = SDL_GetWindowDisplayIndex(m_window);
        if (display != m_currentDisplayIndex) {
            record.flags |= WINDOW_CHANGE_DISPLAY;
            record.displayIndex = display;
            SDL_DisplayMode oldMode, newMode;
            if (SDL_GetCurrentDisplayMode(m_currentDisplayIndex, &oldMode) != 0 ||
                SDL_GetCurrentDisplayMode(display, &newMode) != 0 || oldMode.refresh_rate != newMode.refresh_rate) {
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                            "Forcing renderer recreation due to refresh rate change between displays");
                recreate = true;
            }
        }
        if (!recreate) {
            // A true result means the decoder absorbed the change in place. Only then is the new
            // display index kept and the full-screen mode chosen again.
            if (m_videoDecoder->handleWindowChange(&record)) {
                if (record.flags & WINDOW_CHANGE_DISPLAY) {
                    m_currentDisplayIndex = display;
                    chooseFullScreenDisplayMode();
                }
                return;
            }
            recreate = true;
        }
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Recreating renderer for window event: %d (%d %d)", id,
                event.window.data1, event.window.data2);
    // If the decoder cannot be rebuilt, the session is asked to stop.
    if (!recreateDecoder()) {
        m_stopRequested.store(true);
    }
}
