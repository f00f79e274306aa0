#pragma once

#include <QEvent>
#include <QList>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <utility>

class StreamingPreferences;
struct _SDL_GameController;

// Where the navigation delivers its keys: the launcher window, which takes
// key texts by their toolkit names (Return is "\n", the arrows are the private
// use characters U+F700 to U+F703, and so on).
class GamepadKeySink {
public:
    virtual ~GamepadKeySink() = default;
    virtual void dispatchKey(const QString& text, bool pressed) = 0;
};

// What ticks the navigation's poll: a QTimer unless the owner hands in its
// own (the launcher ticks it from its window's event loop, so that a poll
// does not need a pass of Qt's events).
class GamepadPollTimer {
public:
    virtual ~GamepadPollTimer() = default;
    virtual void start(int intervalMs, std::function<void()> tick) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// Lets a gamepad drive the launcher window. While enabled and the window has
// the focus, polls SDL's game controllers every 50 ms and turns face buttons,
// the D-pad and the left stick into key presses and releases, offered first
// (in settings mode) to the launcher's key callback. Main thread only.
class SdlGamepadKeyNavigation : public QObject {
    Q_OBJECT

public:
    // Returns true when the launcher consumed the key.
    using KeyCallback = std::function<bool(QEvent::Type, Qt::Key, Qt::KeyboardModifiers)>;

    // Key texts of the launcher window.
    static const QString kReturn, kEscape, kTab, kBacktab, kSpace, kUpArrow, kDownArrow, kLeftArrow, kRightArrow,
        kF24, kMenu;

    explicit SdlGamepadKeyNavigation(StreamingPreferences* preferences,
                                     std::unique_ptr<GamepadPollTimer> pollTimer = nullptr);
    ~SdlGamepadKeyNavigation() override;

    void setSlintWindow(GamepadKeySink* window, KeyCallback callback);

    Q_INVOKABLE void enable();
    Q_INVOKABLE void disable();
    Q_INVOKABLE void notifyWindowFocus(bool hasFocus);
    Q_INVOKABLE void setUiNavMode(bool settingsMode);
    Q_INVOKABLE int getConnectedGamepads();

    // The milliseconds clock the stick's repeat hold-off counts on (SDL's
    // ticks unless replaced, as tests do).
    void setClock(std::function<quint32()> clock) { m_clock = std::move(clock); }

    bool isEnabled() const { return m_enabled; }
    bool isPolling() const;
    int openControllerCount() const { return static_cast<int>(m_controllers.size()); }

public slots:
    void onPollingTimerFired();

private:
    void syncPollingTimer();
    void deliverKey(QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers);
    void handleButton(int button, bool pressed);
    void closeControllers();

    StreamingPreferences* m_preferences;
    std::unique_ptr<GamepadPollTimer> m_pollingTimer;
    QList<_SDL_GameController*> m_controllers;
    bool m_enabled = false;
    bool m_settingsMode = false;
    bool m_flushPending = false;
    bool m_hasFocus = false;
    quint32 m_lastStickMoveMs = 0;
    std::function<quint32()> m_clock;
    GamepadKeySink* m_window = nullptr;
    KeyCallback m_callback;
};
