/*
 * Publishes rich presence through a DiscordIpcClient whose handlers only log. The client is built
 * only when the preference is on, and m_started records that, so with it off nothing connects or
 * sends. The constructor stores the activity, a later READY seen in pumpCallbacks sends it, and
 * the destructor clears it before the connection is closed.
 */
#include "shell/discordstatuspublisher.h"

#include "platform/localsocket.h"
#include "settings/streamingpreferences.h"
#include "shell/discordipc.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonObject>

DiscordStatusPublisher::DiscordStatusPublisher(StreamingPreferences& preferences, const QString& appName)
{
    if (!preferences.richPresence) {
        return;
    }
    DiscordIpcClient::Handlers handlers;
    handlers.ready = [](const QString& userName) {
        qInfo().noquote() << "Discord integration ready for user:" << userName;
    };
    handlers.disconnected = [](int code, const QString& message) {
        qInfo().noquote() << "Discord integration disconnected:" << code << message;
    };
    handlers.errored = [](int code, const QString& message) {
        qWarning().noquote() << "Discord integration error:" << code << message;
    };
    m_client = std::make_unique<DiscordIpcClient>(QString::fromLatin1(kApplicationId),
                                                  platform::discordIpcSocketCandidates(), std::move(handlers));
    m_started = true;

    // The start time is taken once, in seconds, so the chat client counts the elapsed time from
    // here; with appName "Desktop" the state reads "Streaming Desktop".
    const QJsonObject activity {
        {QStringLiteral("state"), QStringLiteral("Streaming ") + appName},
        {QStringLiteral("timestamps"), QJsonObject {{QStringLiteral("start"), QDateTime::currentSecsSinceEpoch()}}},
        {QStringLiteral("assets"), QJsonObject {{QStringLiteral("large_image"), QStringLiteral("icon")}}},
    };
    m_client->updatePresence(activity);
}

DiscordStatusPublisher::~DiscordStatusPublisher()
{
    if (m_started) {
        // The clear is sent only if the client is still ready; the reset then closes the socket
        // through the client's destructor.
        m_client->clearPresence();
        m_client.reset();
    }
}

void DiscordStatusPublisher::pumpCallbacks()
{
    // Reconnects also happen here, so presence resumes only while the stream loop keeps pumping.
    if (m_started) {
        m_client->runCallbacks();
    }
}
