#pragma once

#include "platform/notifyicon.h"

#include <QObject>
#include <QString>
#include <QTimer>

// One notification-area icon that shows balloon notifications. The icon is
// present only while balloons are shown: it is added with the first balloon
// and removed 15000 ms after the last one, or at once by hide().
//
// Lives on the thread that created it; call showMessage and hide there.
class NativeNotificationIcon : public QObject {
    Q_OBJECT

public:
    static constexpr int kBalloonTimeoutMs = 10000;
    static constexpr int kHideDelayMs = 15000;

    explicit NativeNotificationIcon(QObject* parent = nullptr);
    ~NativeNotificationIcon() override;

    // Shows one balloon; true when the shell accepted it. An empty title
    // shows "KiVO"; level "warning" or "error" (any case) picks that icon.
    bool showMessage(const QString& title, const QString& message, const QString& level);
    void hide();

    bool isShown() const { return m_iconAdded; }
    // Tests shorten the time the icon stays after a balloon.
    void setHideDelayMs(int delayMs) { m_hideDelayMs = delayMs; }

    // The first `maxUnits` UTF-16 units of text, one fewer when the cut would
    // split a surrogate pair.
    static QString cutUtf16(const QString& text, int maxUnits);

private:
    platform::NotifyIconRecord m_iconData;
    QTimer m_hideTimer;
    bool m_iconAdded = false;
    int m_hideDelayMs = kHideDelayMs;
};
