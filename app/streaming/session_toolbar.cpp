// The in-stream toolbar in the stream window: created with the loop, laid
// into the overlay's toolbar slot, fed the window's pointer before the input
// handler, and the session's side of its menu actions.

#include "streaming/session.h"

#include "core/controlstream.h"
#include "core/lifecycle.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "shell/utf8text.h"
#include "streaming/sessionformats.h"
#include "streaming/toolbar/streamingtoolbar.h"
#include "streaming/toolbar/toolbaroverlay.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

namespace {

// Keys under which the presenter's savedPosition pair is written after a drag and read back for
// restorePosition when the toolbar is placed in a window; 0.02 is used for either value that has
// not been stored yet.
const QString kRelXKey = QStringLiteral("toolbar/relX");
const QString kRelYKey = QStringLiteral("toolbar/relY");
constexpr double kDefaultRelativePosition = 0.02;
// Edge length handed to renderIcon for the stream window's icon.
constexpr int kWindowIconSize = 32;

// The overlay manager as the toolbar's picture sink.
class OverlayToolbarSink : public stream_toolbar::ToolbarOverlaySink {
public:
    explicit OverlayToolbarSink(Overlay::OverlayController& overlay)
        : m_overlay(overlay)
    {
    }
    // Forwards each rendered toolbar picture to the overlay controller's toolbar slot.
    void setToolbarSurface(SDL_Surface* surface) override { m_overlay.setToolbarSurface(surface); }
    void setToolbarPosition(int x, int y) override
    {
        // The position goes straight into the controller's two fields as two separate stores, not
        // through a setter.
        m_overlay.m_toolbarOverlayX.store(x);
        m_overlay.m_toolbarOverlayY.store(y);
    }

private:
    Overlay::OverlayController& m_overlay;
};

// 1 H.264, 2 H.265, 3 AV1, 0 none, from a video format's bits.
int toolbarCodec(int format)
{
    // The nibble groups are tested in order, so the lowest group wins. 0x0100 gives 2, 0x1000
    // gives 3, a value with bits in both 0x000F and 0x0F00 gives 1, and a value with bits only in
    // 0x00F0 gives 0.
    if (format & 0x000F) {
        return 1;
    }
    if (format & 0x0F00) {
        return 2;
    }
    if (format & 0xF000) {
        return 3;
    }
    return 0;
}

// Only the low and medium preset ids have their own label; every other id falls to the default
// label. It is called only after toolbarPreset has accepted the action.
const char* presetLabel(int action)
{
    switch (action) {
    case stream_toolbar::ToolbarAction::kPresetLow:
        return utf8(u8"저비트레이트");
    case stream_toolbar::ToolbarAction::kPresetMedium:
        return utf8(u8"중비트레이트");
    default:
        return utf8(u8"고비트레이트");
    }
}

}

// The presenter keeps references to the toolbar and the sink, so both are built before it. The
// button mask starts empty, and reboot availability is copied in before the first refresh draws
// the toolbar.
void Session::createToolbar()
{
    m_toolbar = std::make_unique<stream_toolbar::StreamingToolbar>();
    m_toolbarSink = std::make_unique<OverlayToolbarSink>(m_overlayManager);
    m_toolbarPresenter = std::make_unique<stream_toolbar::ToolbarPresenter>(*m_toolbar, *m_toolbarSink);
    m_toolbarButtonMask = 0;
    m_toolbar->setRebootAvailable(m_roomRebootAvailable);
    refreshToolbarOverlay();
}

void Session::deleteToolbar()
{
    // The presenter is reset first because it refers to the toolbar and the sink, which must
    // outlive it.
    m_toolbarPresenter.reset();
    m_toolbar.reset();
    m_toolbarSink.reset();
}

// Does nothing until both the toolbar and the window exist. The refresh runs first, so the
// presenter has the current window size before the stored position is restored.
void Session::placeToolbarInWindow()
{
    if (m_toolbar == nullptr || m_window == nullptr) {
        return;
    }
    refreshToolbarOverlay();
    QSettings settings;
    m_toolbarPresenter->restorePosition(settings.value(kRelXKey, kDefaultRelativePosition).toDouble(),
                                        settings.value(kRelYKey, kDefaultRelativePosition).toDouble());
    // The rendered icon surface is freed right after SDL_SetWindowIcon. A null result leaves the
    // window's icon as it was.
    SDL_Surface* icon = m_toolbar->renderIcon(kWindowIconSize);
    if (icon != nullptr) {
        SDL_SetWindowIcon(m_window, icon);
        SDL_FreeSurface(icon);
    }
}

// Gathers the window size, the primary screen's pixel ratio and the remaining minutes into a
// ToolbarEnvironment. Fields stay at their defaults when there is no window or no GUI application.
// It then copies the codec and the disconnected flag into the toolbar and hands the environment to
// the presenter. It is called on creation, on placement, on stats updates and on window size
// changes.
void Session::refreshToolbarOverlay()
{
    if (m_toolbar == nullptr) {
        return;
    }
    stream_toolbar::ToolbarEnvironment environment;
    if (m_window != nullptr) {
        SDL_GetWindowSize(m_window, &environment.windowWidth, &environment.windowHeight);
    }
    // Screens exist only with a GUI application (not in every test).
    QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr
                          ? QGuiApplication::primaryScreen()
                          : nullptr;
    if (screen != nullptr) {
        environment.devicePixelRatio = float(screen->devicePixelRatio());
    }
    environment.remainingMinutes = NetworkManager::s_remainingMinutes.get();
    // What other threads learn reaches the toolbar here, on the loop's thread.
    m_toolbar->codec = toolbarCodec(m_activeVideoFormat.load());
    // Any nonzero recovery reason shows as disconnected.
    m_toolbar->disconnected = m_recoveryReason != 0;
    m_toolbarPresenter->refresh(environment);
}

void Session::updateToolbarStats()
{
    if (m_toolbar == nullptr) {
        return;
    }
    // Current bitrate and frame rate come from atomics; the ceiling is the value the AIMD and
    // preset code maintain.
    m_toolbar->setStreamStats(m_currentBitrateKbps.load(), m_bitrateCeilingKbps, m_activeVideoFrameRate.load());
    refreshToolbarOverlay();
}

// Returns true when the toolbar takes the event, so the caller does not pass it on.
// m_toolbarButtonMask keeps one bit per SDL button whose press the toolbar consumed, so that the
// matching release is swallowed too.
bool Session::routeToolbarPointer(const SDL_Event& event, bool* endLoop)
{
    if (m_toolbarPresenter == nullptr) {
        return false;
    }
    // In relative mouse mode, presses and non-drag releases never go to the toolbar. Motion is
    // still passed to the presenter.
    const bool relative = SDL_GetRelativeMouseMode() == SDL_TRUE;
    switch (event.type) {
    case SDL_MOUSEMOTION: {
        const bool wasOver = m_pointerOverToolbar;
        const stream_toolbar::ToolbarPointerResult result = m_toolbarPresenter->motion(event.motion.x, event.motion.y);
        // The pointer counts as over the toolbar only for consumed motion outside a drag. When it
        // moves off, the overlay's current cursor, or the default cursor, is put back.
        m_pointerOverToolbar = result.consumed && !m_toolbarPresenter->dragging();
        if (result.showArrow) {
            SDL_SetCursor(SDL_GetDefaultCursor());
        }
        else if (wasOver && !result.consumed) {
            SDL_SetCursor(m_overlayManager.m_currentCursor != nullptr ? m_overlayManager.m_currentCursor
                                                                       : SDL_GetDefaultCursor());
        }
        return result.consumed;
    }
    case SDL_MOUSEBUTTONDOWN: {
        // Button n maps to bit n-1, masked into 0..31. For example, button 1 maps to bit 0 and
        // button 3 to bit 2. The bit is cleared first, so a press the toolbar ignores leaves no
        // stale bit behind.
        const uint32_t bit = 1u << ((event.button.button - 1) & 31);
        m_toolbarButtonMask &= ~bit;
        if (relative) {
            return false;
        }
        const stream_toolbar::ToolbarPointerResult result =
            m_toolbarPresenter->press(event.button.x, event.button.y, event.button.button);
        if (!result.consumed) {
            return false;
        }
        // A press that starts a drag sets no bit. Its release then reaches the drag branch below,
        // where the new position can be saved.
        if (!m_toolbarPresenter->dragging()) {
            m_toolbarButtonMask |= bit;
        }
        if (result.action) {
            performToolbarAction(*result.action, endLoop);
        }
        return true;
    }
    case SDL_MOUSEBUTTONUP: {
        const uint32_t bit = 1u << ((event.button.button - 1) & 31);
        // A release whose press the toolbar consumed is swallowed even when the pointer has since
        // left the toolbar.
        if (m_toolbarButtonMask & bit) {
            m_toolbarButtonMask &= ~bit;
            return true;
        }
        if (m_toolbarPresenter->dragging()) {
            const stream_toolbar::ToolbarPointerResult result =
                m_toolbarPresenter->release(event.button.x, event.button.y);
            // The position is persisted only when the presenter reports one.
            if (result.savedPosition) {
                QSettings settings;
                settings.setValue(kRelXKey, result.savedPosition->first);
                settings.setValue(kRelYKey, result.savedPosition->second);
            }
            return true;
        }
        // Any other release is swallowed only outside relative mode and over the toolbar's area.
        return !relative && m_toolbar->contains(event.button.x, event.button.y);
    }
    default:
        return false;
    }
}

// Preset actions are recognised first through toolbarPreset. Every other id goes through the
// switch.
void Session::performToolbarAction(int action, bool* endLoop)
{
    namespace Action = stream_toolbar::ToolbarAction;
    const QString title = QStringLiteral("KiVO");
    const QString info = QStringLiteral("info");
    if (const auto preset = stream_toolbar::toolbarPreset(action)) {
        // The cap is the configured bitrate, lowered to the host's maximum when that maximum is
        // positive and smaller. For example, a configuration of 50000 with a host maximum of 30000
        // gives 30000, so a 40000 preset cannot be applied live.
        int cap = m_streamConfig.bitrate;
        const int hostMax = m_hostMaxBitrateKbps.load();
        if (hostMax > 0 && hostMax < cap) {
            cap = hostMax;
        }
        // A preset applies live only when bitrate changes were negotiated, its fps equals the
        // active frame rate and its bitrate fits the cap. Otherwise the session reconnects with
        // the overrides.
        const bool live = (getNegotiatedFeatures() & SessionFormats::kFeatureBitrate) &&
                          preset->fps == m_activeVideoFrameRate.load() && preset->bitrateKbps <= cap;
        // If the request fails to send, neither override is stored and no reconnect happens.
        if (live && sendBitrateRequest(uint32_t(preset->bitrateKbps), 2, 0, 0) != 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to send bitrate preset request");
            emit showTrayMessage(title, QStringLiteral("비트레이트 변경 요청을 전송하지 못했습니다."), info);
            return;
        }
        // Both overrides are recorded on the live path and on the reconnect path.
        m_fpsOverride = preset->fps;
        m_bitrateOverrideKbps = preset->bitrateKbps;
        // Mbps is shown by integer division, so a 7500 kbps preset displays as 7.
        const QString text = QString::fromUtf8(presetLabel(action)) +
                             QStringLiteral(" (%1fps / %2Mbps)%3")
                                 .arg(preset->fps)
                                 .arg(preset->bitrateKbps / 1000)
                                 .arg(live ? QStringLiteral(" 변경을 요청했습니다.")
                                           : QStringLiteral(" - 재연결 중입니다. 잠시 기다려 주세요."));
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Toolbar preset selected: %s", text.toUtf8().constData());
        emit showTrayMessage(title, text, info);
        if (live) {
            // On a live change, the ceiling becomes the preset's bitrate and the AIMD memory is
            // reset, so adaptation starts over from the new rate.
            m_bitrateCeilingKbps = preset->bitrateKbps;
            m_aimdState = AimdState{};
        }
        else {
            requestReconnect();
        }
        return;
    }
    switch (action) {
    case Action::kCodecH264:
    case Action::kCodecH265:
    case Action::kCodecAv1: {
        const char* name = action == Action::kCodecH264 ? "H.264"
                           : action == Action::kCodecH265 ? "H.265 (HEVC)"
                                                          : "AV1";
        // The forced codec is written into the preferences before the reconnect, where it takes
        // effect.
        m_preferences->videoCodecConfig = action == Action::kCodecH264   ? StreamingPreferences::VCC_FORCE_H264
                                          : action == Action::kCodecH265 ? StreamingPreferences::VCC_FORCE_HEVC
                                                                         : StreamingPreferences::VCC_FORCE_AV1;
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Toolbar codec selected: %s", name);
        emit showTrayMessage(title,
                             QStringLiteral("%1 코덱으로 재연결 중입니다. 잠시 기다려 주세요.").arg(QLatin1String(name)),
                             info);
        requestReconnect();
        break;
    }
    case Action::kReconnect:
        emit showTrayMessage(title, QStringLiteral("스트리밍을 재연결 중입니다. 잠시 기다려 주세요."), info);
        requestReconnect();
        break;
    case Action::kRebootConfirm:
        // When reboot is not available, the confirmation does nothing. Otherwise the loop is told
        // to end after the signal is emitted.
        if (m_roomRebootAvailable) {
            emit roomRebootRequested();
            *endLoop = true;
        }
        break;
    default:
        // Hide and the reboot confirmation are the presenter's own; ids 0 to
        // 15 are the input handler's key combinations.
        if (action >= 0 && action <= 15 && m_inputHandler != nullptr) {
            m_inputHandler->runKeyCombo(action);
        }
        break;
    }
}
