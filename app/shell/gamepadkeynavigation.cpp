/*
 * Turns game-controller input polled from SDL into key text for the launcher window. enable starts
 * SDL's controller subsystem and opens every attached controller under the shared SDL lock.
 * syncPollingTimer keeps the poll timer running only while navigation is enabled and the window
 * has focus. Each tick refreshes joystick state, drains SDL's event queue, maps buttons and
 * left-stick moves to Qt keys, and deliverKey turns those into characters unless the settings-mode
 * callback consumes them. m_settingsMode changes most of the mappings, and swapFaceButtons
 * exchanges A/B and X/Y before any mapping.
 */
#include "shell/gamepadkeynavigation.h"

#include "settings/streamingpreferences.h"
#include "shell/gamepadmappingstore.h"
#include "shell/sdlaccess.h"

#include <QCoreApplication>
#include <QTimer>

#include <SDL.h>

namespace {

// 50 ms means 20 polls a second.
constexpr int kPollIntervalMs = 50;
// A held stick repeats at most every 150 ms; at 50 ms polls that is about every third tick.
constexpr quint32 kStickRepeatMs = 150;
// Applied to Sint16 axes (±32767), this needs about 92% deflection before a move counts.
constexpr int kStickThreshold = 30000;

// The default poll timer, used when the constructor is given none.
class QtPollTimer final : public GamepadPollTimer {
public:
    QtPollTimer()
    {
        // tick may be unset before the first start, so it is checked first.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_tick) {
                m_tick();
            }
        });
    }

    void start(int intervalMs, std::function<void()> tick) override
    {
        m_tick = std::move(tick);
        m_timer.start(intervalMs);
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
    std::function<void()> m_tick;
};

}

// The one-character strings handed to GamepadKeySink::dispatchKey for each key deliverKey knows.
const QString SdlGamepadKeyNavigation::kReturn = QString(QChar(0x000A));
const QString SdlGamepadKeyNavigation::kEscape = QString(QChar(0x001B));
const QString SdlGamepadKeyNavigation::kTab = QString(QChar(0x0009));
const QString SdlGamepadKeyNavigation::kBacktab = QString(QChar(0x0019));
const QString SdlGamepadKeyNavigation::kSpace = QString(QChar(0x0020));
const QString SdlGamepadKeyNavigation::kUpArrow = QString(QChar(0xF700));
const QString SdlGamepadKeyNavigation::kDownArrow = QString(QChar(0xF701));
const QString SdlGamepadKeyNavigation::kLeftArrow = QString(QChar(0xF702));
const QString SdlGamepadKeyNavigation::kRightArrow = QString(QChar(0xF703));
const QString SdlGamepadKeyNavigation::kF24 = QString(QChar(0xF71B));
const QString SdlGamepadKeyNavigation::kMenu = QString(QChar(0xF735));

// A null pollTimer gets the Qt timer, so m_pollingTimer is never null.
SdlGamepadKeyNavigation::SdlGamepadKeyNavigation(StreamingPreferences* preferences,
                                                 std::unique_ptr<GamepadPollTimer> pollTimer)
    : m_preferences(preferences), m_pollingTimer(pollTimer ? std::move(pollTimer) : std::make_unique<QtPollTimer>())
{
}

// Closes the controllers and releases the subsystem if navigation is still on.
SdlGamepadKeyNavigation::~SdlGamepadKeyNavigation()
{
    if (m_enabled) {
        disable();
    }
}

// Until a window is set, deliverKey drops every key.
void SdlGamepadKeyNavigation::setSlintWindow(GamepadKeySink* window, KeyCallback callback)
{
    m_window = window;
    m_callback = std::move(callback);
}

bool SdlGamepadKeyNavigation::isPolling() const
{
    return m_pollingTimer->isActive();
}

// If the SDL lock is busy, m_enabled stays false, so a later call tries again.
void SdlGamepadKeyNavigation::enable()
{
    if (m_enabled) {
        return;
    }
    // While the display and decoder test holds SDL the launcher asks again
    // at its next window poll.
    const std::unique_lock<std::mutex> sdl(sdlAccessLock(), std::try_to_lock);
    if (!sdl.owns_lock()) {
        return;
    }
    // A failed subsystem start leaves navigation disabled and the timer stopped.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
        return;
    }
    // Mappings are loaded before the scan below, because SDL_IsGameController needs a mapping to
    // accept a device.
    GamepadMappingStore().loadIntoSdl();
    // Every present controller is opened below, so their queued device-added events are dropped;
    // the tick's contains check would otherwise open and close each one again.
    SDL_JoystickUpdate();
    SDL_FlushEvent(SDL_CONTROLLERDEVICEADDED);
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (!SDL_IsGameController(i)) {
            continue;
        }
        if (SDL_GameController* controller = SDL_GameControllerOpen(i)) {
            m_controllers.append(controller);
        }
    }
    m_enabled = true;
    syncPollingTimer();
}

void SdlGamepadKeyNavigation::closeControllers()
{
    for (SDL_GameController* controller : m_controllers) {
        SDL_GameControllerClose(controller);
    }
    m_controllers.clear();
}

// The timer is stopped first, so no tick runs while controllers close; this lock blocks rather
// than tries, so the cleanup waits for any holder to finish.
void SdlGamepadKeyNavigation::disable()
{
    if (!m_enabled) {
        return;
    }
    m_enabled = false;
    syncPollingTimer();
    const std::lock_guard<std::mutex> sdl(sdlAccessLock());
    closeControllers();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// Losing focus stops polling; regaining it restarts polling with a pending flush.
void SdlGamepadKeyNavigation::notifyWindowFocus(bool hasFocus)
{
    m_hasFocus = hasFocus;
    syncPollingTimer();
}

// Read at each delivery, so the change applies from the next button or stick move.
void SdlGamepadKeyNavigation::setUiNavMode(bool settingsMode)
{
    m_settingsMode = settingsMode;
}

// Counts joysticks SDL treats as controllers, whether opened here or not.
int SdlGamepadKeyNavigation::getConnectedGamepads()
{
    int count = 0;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_IsGameController(i)) {
            count++;
        }
    }
    return count;
}

// The timer runs exactly when navigation is enabled and the window has focus; each fresh start
// sets m_flushPending.
void SdlGamepadKeyNavigation::syncPollingTimer()
{
    const bool wanted = m_enabled && m_hasFocus;
    if (m_pollingTimer->isActive() && !wanted) {
        m_pollingTimer->stop();
    } else if (!m_pollingTimer->isActive() && wanted) {
        // Buttons pressed while nobody listened must not fire now.
        m_flushPending = true;
        m_pollingTimer->start(kPollIntervalMs, [this] { onPollingTimerFired(); });
    }
}

// In settings mode, the callback sees the key first and consumes it by returning true. Otherwise
// the arrow keys become Tab or Backtab, so focus moves through a linear order. Keys without text
// are dropped.
void SdlGamepadKeyNavigation::deliverKey(QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    if (m_window == nullptr) {
        return;
    }
    if (m_settingsMode && m_callback && m_callback(type, key, modifiers)) {
        return;
    }
    QString text;
    switch (key) {
    case Qt::Key_Space:
        text = kSpace;
        break;
    case Qt::Key_Escape:
        text = kEscape;
        break;
    case Qt::Key_Tab:
        // Shift selects the backtab text, which is how settings mode moves backwards.
        text = modifiers.testFlag(Qt::ShiftModifier) ? kBacktab : kTab;
        break;
    case Qt::Key_Return:
        text = kReturn;
        break;
    case Qt::Key_Up:
        text = m_settingsMode ? kUpArrow : kBacktab;
        break;
    case Qt::Key_Left:
        text = m_settingsMode ? kLeftArrow : kBacktab;
        break;
    case Qt::Key_Down:
        text = m_settingsMode ? kDownArrow : kTab;
        break;
    case Qt::Key_Right:
        text = m_settingsMode ? kRightArrow : kTab;
        break;
    case Qt::Key_Menu:
        text = kMenu;
        break;
    case Qt::Key_Hangup:
        text = kF24;
        break;
    default:
        return;
    }
    m_window->dispatchKey(text, type == QEvent::KeyPress);
}

// Face buttons are swapped before mapping: with swapFaceButtons on, pressing B runs the A branch
// and gives Return, or Space in settings mode.
void SdlGamepadKeyNavigation::handleButton(int button, bool pressed)
{
    if (m_preferences != nullptr && m_preferences->swapFaceButtons) {
        switch (button) {
        case SDL_CONTROLLER_BUTTON_A:
            button = SDL_CONTROLLER_BUTTON_B;
            break;
        case SDL_CONTROLLER_BUTTON_B:
            button = SDL_CONTROLLER_BUTTON_A;
            break;
        case SDL_CONTROLLER_BUTTON_X:
            button = SDL_CONTROLLER_BUTTON_Y;
            break;
        case SDL_CONTROLLER_BUTTON_Y:
            button = SDL_CONTROLLER_BUTTON_X;
            break;
        default:
            break;
        }
    }

    Qt::Key key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    // Buttons not listed here, such as the shoulder buttons, produce nothing.
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
        key = m_settingsMode ? Qt::Key_Space : Qt::Key_Return;
        break;
    case SDL_CONTROLLER_BUTTON_B:
        key = Qt::Key_Escape;
        break;
    case SDL_CONTROLLER_BUTTON_X:
        key = Qt::Key_Menu;
        break;
    case SDL_CONTROLLER_BUTTON_Y:
    // Y and Start both map to Key_Hangup, which deliverKey sends as kF24.
    case SDL_CONTROLLER_BUTTON_START:
        key = Qt::Key_Hangup;
        break;
    // Traced through deliverKey, D-pad up always ends as kBacktab: in settings mode as Shift+Tab,
    // and otherwise as Key_Up, which becomes kBacktab outside settings mode. D-pad down gives kTab
    // either way.
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        if (m_settingsMode) {
            key = Qt::Key_Tab;
            modifiers = Qt::ShiftModifier;
        } else {
            key = Qt::Key_Up;
        }
        break;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        key = Qt::Key_Tab;
        break;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        key = Qt::Key_Left;
        break;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        key = Qt::Key_Right;
        break;
    default:
        return;
    }
    deliverKey(pressed ? QEvent::KeyPress : QEvent::KeyRelease, key, modifiers);
}

// Runs on each timer tick, on the thread that owns the timer.
void SdlGamepadKeyNavigation::onPollingTimerFired()
{
    // Skipped while the display and decoder test holds SDL; the events wait.
    const std::unique_lock<std::mutex> sdl(sdlAccessLock(), std::try_to_lock);
    if (!sdl.owns_lock()) {
        return;
    }
    // The controllers' update queues their events; nothing else of SDL's
    // event pump (which would update them again) is needed here.
    SDL_JoystickUpdate();
    // Only button events queued before polling started are dropped; later device and quit events
    // are still handled.
    if (m_flushPending) {
        SDL_FlushEvents(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERBUTTONUP);
        m_flushPending = false;
    }

    SDL_Event event;
    // Drains every queued SDL event, and types not listed below are thrown away.
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        switch (event.type) {
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            handleButton(event.cbutton.button, event.type == SDL_CONTROLLERBUTTONDOWN);
            break;
        // An SDL quit request ends the Qt event loop.
        case SDL_QUIT:
            QCoreApplication::quit();
            break;
        case SDL_CONTROLLERDEVICEADDED:
            // Hot-plugged controllers join m_controllers and are closed on disable like the
            // others.
            if (SDL_GameController* controller = SDL_GameControllerOpen(event.cdevice.which)) {
                if (m_controllers.contains(controller)) {
                    // Opening again only added a reference.
                    SDL_GameControllerClose(controller);
                } else {
                    m_controllers.append(controller);
                }
            }
            break;
        default:
            break;
        }
    }

    // One timestamp is shared by all controllers, so after any stick fires, every controller waits
    // out the repeat interval.
    for (SDL_GameController* controller : m_controllers) {
        const Sint16 x = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTX);
        const Sint16 y = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTY);
        // m_clock, when set, replaces SDL's tick count as the time source.
        const quint32 now = m_clock ? m_clock() : SDL_GetTicks();
        // Unsigned subtraction stays correct across the 32-bit wrap. Example: last move at 1000
        // and now 1100 gives 100 < 150, so it is skipped; at 1150 it fires.
        if (now - m_lastStickMoveMs < kStickRepeatMs) {
            continue;
        }
        Qt::Key key;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        // Vertical deflection is tested first, so a diagonal counts as up or down only.
        if (y < -kStickThreshold) {
            if (m_settingsMode) {
                key = Qt::Key_Tab;
                modifiers = Qt::ShiftModifier;
            } else {
                key = Qt::Key_Up;
            }
        } else if (y > kStickThreshold) {
            key = m_settingsMode ? Qt::Key_Tab : Qt::Key_Down;
        } else if (x < -kStickThreshold) {
            key = Qt::Key_Left;
        } else if (x > kStickThreshold) {
            key = Qt::Key_Right;
        } else {
            continue;
        }
        // A stick move is sent as a press and release together, one tap per repeat interval.
        deliverKey(QEvent::KeyPress, key, modifiers);
        deliverKey(QEvent::KeyRelease, key, modifiers);
        // The time is updated only when a key was sent, so a centred stick never delays the next
        // move.
        m_lastStickMoveMs = now;
    }
}
