/*
 * Emulates shell notification icons through freedesktop notifications on the session bus. Windows
 * are only counter values. Add is accepted with nothing shown. Modify with the info flag sends a
 * Notify call. Delete closes whatever that icon last showed. g_shown ties each (window, id) to the
 * server's notification id, so a later balloon replaces the earlier one. A test observer set under
 * g_lock takes over every request before any of this runs.
 */
#include "platform/notifyicon.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QVariantMap>

#include <atomic>

namespace platform {

namespace {

// Guards g_observer only.
QMutex g_lock;
NotifyIconObserver g_observer;
// Starts at 1 so that 0 stays free as the value notifyIcon refuses.
std::atomic<quintptr> g_nextWindow {1};
// Desktop notification id shown for each icon, so a newer balloon replaces
// the older and removing the icon closes it.
QHash<QPair<NotifyWindow, unsigned>, uint> g_shown;

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

// kNotifyInfoInfo, and any value that is not a warning or an error, gets the information icon.
QString urgencyIcon(unsigned infoFlags)
{
    switch (infoFlags) {
    case kNotifyInfoWarning:
        return QStringLiteral("dialog-warning");
    case kNotifyInfoError:
        return QStringLiteral("dialog-error");
    default:
        return QStringLiteral("dialog-information");
    }
}

// True when the desktop's notification service showed the balloon; without
// one (no session bus, or none on the bus) it only reaches the log, and the
// caller hears that nothing was shown.
bool showOnDesktop(const NotifyIconRecord& record)
{
    const QPair<NotifyWindow, unsigned> key(record.window, record.id);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qInfo().noquote() << "Notification:" << record.infoTitle << "-" << record.info;
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kService), QStringLiteral("Notify"));
    QVariantMap hints;
    // Freedesktop urgency 2 is critical and 1 is normal, so only errors are raised to critical.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(record.infoFlags == kNotifyInfoError ? 2 : 1));
    // The arguments follow Notify's order: app name (the tip), replaces id (0 asks for a new
    // notification), icon, summary, body, actions, hints and expiry. A timeoutMs of 0 therefore
    // means the notification never expires.
    call << record.tip << g_shown.value(key, 0u) << urgencyIcon(record.infoFlags) << record.infoTitle << record.info
         << QStringList() << hints << int(record.timeoutMs);
    // Blocks for at most 2000 ms.
    const QDBusReply<uint> reply = bus.call(call, QDBus::Block, 2000);
    if (!reply.isValid()) {
        // No notification server on this bus: the notice still reaches the log.
        qInfo().noquote() << "Notification:" << record.infoTitle << "-" << record.info;
        return false;
    }
    // The returned id is kept so the next balloon for this icon replaces this one.
    g_shown.insert(key, reply.value());
    return true;
}

void closeOnDesktop(const NotifyIconRecord& record)
{
    // take removes the entry even when the bus is gone, so a later Modify starts a fresh
    // notification.
    const uint shown = g_shown.take(QPair<NotifyWindow, unsigned>(record.window, record.id));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (shown == 0 || !bus.isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kService), QStringLiteral("CloseNotification"));
    call << shown;
    // The reply is not checked; the entry is already gone.
    bus.call(call, QDBus::Block, 2000);
}

}

// The name is ignored; each call gets the next counter value.
NotifyWindow createNotifyWindow(const QString& /*name*/)
{
    return g_nextWindow.fetch_add(1);
}

void destroyNotifyWindow(NotifyWindow /*window*/) {}

bool notifyIcon(NotifyIconOp op, const NotifyIconRecord& record)
{
    // The observer is copied under the lock and called outside it, so an observer may call
    // setNotifyIconObserver without deadlocking.
    NotifyIconObserver observer;
    {
        QMutexLocker locker(&g_lock);
        observer = g_observer;
    }
    if (observer) {
        return observer(op, record);
    }
    if (record.window == 0) {
        return false;
    }
    switch (op) {
    case NotifyIconOp::Add:
        return true;
    case NotifyIconOp::Modify:
        // A Modify without the info flag, such as a tip change, is accepted and sends nothing.
        return (record.flags & kNotifyIconFlagInfo) == 0 || showOnDesktop(record);
    case NotifyIconOp::Delete:
        closeOnDesktop(record);
        return true;
    }
    // Reached only for an op value outside the enum.
    return false;
}

void setNotifyIconObserver(NotifyIconObserver observer)
{
    QMutexLocker locker(&g_lock);
    g_observer = std::move(observer);
}

}
