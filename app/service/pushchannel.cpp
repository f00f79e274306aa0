// NetworkManager's side of the push channel: keepalives, notifications, the
// service's termination order, and tray balloons. Keepalives arrive on the
// main thread; notifications and termination run on the socket thread.

#include "service/networkmanager.h"

#include "service/kivoclientsocket.h"
#include "service/nativenotificationicon.h"
#include "service/socketiowire.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// handleKivoNotification compares the "data.type" field of a notification payload against this
// text to decide whether the in-stream sink is offered the notification.
constexpr char kMultiProcessNotification[] = "rizeded-arazade-multi-process-started";

// Written by setInStreamNotificationSink and read on the socket thread in handleKivoNotification.
// The atomic keeps the two threads from seeing a torn pointer. Null means no sink is installed.
std::atomic<NetworkManager::InStreamNotificationSink> g_inStreamSink {nullptr};

void warnTrayUnavailable(const QString& message)
{
    qWarning() << "Windows notifications are unavailable:" << message;
}

}

void NetworkManager::setInStreamNotificationSink(InStreamNotificationSink sink)
{
    // Passing nullptr sends every later notification on the queued path to the main thread.
    g_inStreamSink.store(sink);
}

void NetworkManager::onKivoKeepaliveReceived(const QString& data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data.toUtf8());
    if (document.isObject()) {
        const QJsonValue remaining = document.object().value(QLatin1String("remainingTime"));
        if (remaining.isDouble()) {
            // When wholeInt32 gives no value, minutes becomes 0, which also stops the room session
            // below.
            const int minutes = socketio::wholeInt32(remaining).value_or(0);
            s_remainingMinutes.set(minutes);
            if (minutes <= 0) {
                stopHalVernRoomSession();
            }
        }
    }
    // The raw text is forwarded even when it is not JSON or has no usable remainingTime.
    emit kivoKeepaliveReceived(data);
}

void NetworkManager::onKivoNotificationReceived(const QString& title, const QString& message, const QString& level,
                                                const QString& data)
{
    emit kivoNotificationReceived(title, message, level, data);
}

void NetworkManager::handleKivoNotification(const QString& title, const QString& message, const QString& level,
                                            const QString& payload)
{
    QString type;
    const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8());
    if (document.isObject()) {
        const QJsonValue data = document.object().value(QLatin1String("data"));
        if (data.isObject()) {
            const QJsonValue typeValue = data.toObject().value(QLatin1String("type"));
            if (typeValue.isString()) {
                type = typeValue.toString();
            }
        }
    }
    if (type == QLatin1String(kMultiProcessNotification)) {
        const InStreamNotificationSink sink = g_inStreamSink.load();
        // The sink returns true when it has consumed the notification. On false, on a null sink or
        // on any other type, the notification falls through to the queued emit.
        if (sink != nullptr && sink(title, message, level)) {
            return;
        }
    }
    // Delivered on this object's (main) thread, after what is queued there.
    QTimer::singleShot(0, this, [this, title, message, level, payload] {
        emit kivoNotificationReceived(title, message, level, payload);
    });
}

void NetworkManager::onKivoTerminateReceived(const QString& data)
{
    // Set before anything else so that other code checking m_terminating sees the shutdown while
    // the steps below run.
    m_terminating.store(true, std::memory_order_seq_cst);
    qCritical() << "[KivoSocket] Remote client termination requested" << data;
    m_socket->disconnectFromServer(QStringLiteral("server_termination"));

    SDL_Event quit {};
    quit.type = SDL_QUIT;
    quit.quit.timestamp = SDL_GetTicks();
    // The SDL quit event ends an SDL event loop, and QCoreApplication::quit ends the Qt one. Both
    // are needed for the process to wind down.
    SDL_PushEvent(&quit);

    QCoreApplication::quit();

    // Bound to no object: it lives on the socket thread and dies with it, so it
    // fires only when the orderly shutdown has not stopped that thread.
    QTimer::singleShot(m_terminateExitDelayMs, Qt::PreciseTimer, [] {
        qCritical() << "[KivoSocket] Graceful termination timed out; forcing process exit";
        // std::_Exit ends the process at once, without running destructors or atexit handlers.
        std::_Exit(0);
    });
}

void NetworkManager::showTrayMessage(const QString& title, const QString& message, const QString& level)
{
    if (!m_trayIcon->showMessage(title, message, level)) {
        warnTrayUnavailable(message);
    }
}

bool NetworkManager::showStandaloneTrayMessage(const QString& title, const QString& message, const QString& level)
{
    // Created on first use and parented to the application object. QPointer turns null if the icon
    // is destroyed, and the next call then creates a new one.
    static QPointer<NativeNotificationIcon> icon;
    static std::mutex lock;
    NativeNotificationIcon* current = nullptr;
    {
        // The lock covers only the creation and the read of the pointer; showMessage runs outside
        // it.
        std::lock_guard<std::mutex> guard(lock);
        if (icon.isNull()) {
            icon = new NativeNotificationIcon(QCoreApplication::instance());
        }
        current = icon.data();
    }
    if (!current->showMessage(title, message, level)) {
        warnTrayUnavailable(message);
        return false;
    }
    return true;
}
