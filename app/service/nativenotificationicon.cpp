/*
 * Drives one notification-area icon through the platform layer. The constructor creates a hidden
 * window and a plain icon record but adds no icon. showMessage adds the icon when needed, then
 * sends each balloon as a Modify of a copy of the record. A single-shot timer calls hide, which
 * deletes the icon. The destructor deletes the icon if it is present and destroys the window.
 */
#include "service/nativenotificationicon.h"

namespace {

const QString kProductName = QStringLiteral("KiVO");

// The level is matched case-insensitively; any other value, including an empty one, gets the info
// icon.
unsigned infoFlagsForLevel(const QString& level)
{
    if (level.compare(QLatin1String("warning"), Qt::CaseInsensitive) == 0) {
        return platform::kNotifyInfoWarning;
    }
    if (level.compare(QLatin1String("error"), Qt::CaseInsensitive) == 0) {
        return platform::kNotifyInfoError;
    }
    return platform::kNotifyInfoInfo;
}

}

NativeNotificationIcon::NativeNotificationIcon(QObject* parent)
    : QObject(parent)
{
    // A window of 0 means creation failed: showMessage then returns false, and the destructor has
    // no window to destroy.
    m_iconData.window = platform::createNotifyWindow(kProductName);
    m_iconData.id = 1;
    m_iconData.flags = platform::kNotifyIconFlagIcon | platform::kNotifyIconFlagTip;
    m_iconData.tip = cutUtf16(kProductName, platform::kNotifyTipCapacity - 1);
    m_hideTimer.setSingleShot(true);
    connect(&m_hideTimer, &QTimer::timeout, this, &NativeNotificationIcon::hide);
}

NativeNotificationIcon::~NativeNotificationIcon()
{
    m_hideTimer.stop();
    if (m_iconAdded) {
        platform::notifyIcon(platform::NotifyIconOp::Delete, m_iconData);
        m_iconAdded = false;
    }
    if (m_iconData.window != 0) {
        platform::destroyNotifyWindow(m_iconData.window);
    }
}

QString NativeNotificationIcon::cutUtf16(const QString& text, int maxUnits)
{
    if (text.size() <= maxUnits) {
        return text;
    }
    qsizetype length = maxUnits;
    // Example: maxUnits 3 and "ab" followed by a surrogate pair. Index 2 holds the high surrogate,
    // so the length drops to 2 and the result is "ab".
    if (length > 0 && text.at(length - 1).isHighSurrogate()) {
        --length;
    }
    return text.left(length);
}

bool NativeNotificationIcon::showMessage(const QString& title, const QString& message, const QString& level)
{
    if (m_iconData.window == 0) {
        return false;
    }
    if (!m_iconAdded) {
        // If Add fails, m_iconAdded stays false, so the next call tries to add the icon again.
        m_iconAdded = platform::notifyIcon(platform::NotifyIconOp::Add, m_iconData);
        if (!m_iconAdded) {
            return false;
        }
    }
    // The stored record stays the plain icon; only the copy carries the balloon.
    platform::NotifyIconRecord balloon = m_iconData;
    balloon.flags = platform::kNotifyIconFlagInfo;
    balloon.timeoutMs = kBalloonTimeoutMs;
    balloon.infoFlags = infoFlagsForLevel(level);
    balloon.infoTitle = cutUtf16(title.isEmpty() ? kProductName : title, platform::kNotifyInfoTitleCapacity - 1);
    balloon.info = cutUtf16(message, platform::kNotifyInfoCapacity - 1);
    if (platform::notifyIcon(platform::NotifyIconOp::Modify, balloon)) {
        // The timer restarts with every balloon, so the icon stays for the full delay after the
        // latest one.
        m_hideTimer.start(m_hideDelayMs);
        return true;
    }
    // When the balloon is refused, the icon is removed at once.
    hide();
    return false;
}

void NativeNotificationIcon::hide()
{
    m_hideTimer.stop();
    if (m_iconAdded) {
        platform::notifyIcon(platform::NotifyIconOp::Delete, m_iconData);
        m_iconAdded = false;
    }
}
