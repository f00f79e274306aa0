#pragma once

#include <QString>

#include <memory>

class DiscordIpcClient;
class StreamingPreferences;

// Shows "Streaming <app>" as the user's rich presence in the chat client while
// a stream runs. Created when the stream loop starts, pumped from its event
// loop, destroyed when it ends. Does nothing at all when the user switched
// rich presence off.
class DiscordStatusPublisher {
public:
    DiscordStatusPublisher(StreamingPreferences& preferences, const QString& appName);
    ~DiscordStatusPublisher();

    // Delivers the client's queued events (logged only) on the calling thread.
    void pumpCallbacks();

    bool started() const { return m_started; }

    // The id of the client's rich-presence application.
    static constexpr char kApplicationId[] = "118293746501928374";

private:
    bool m_started = false;
    std::unique_ptr<DiscordIpcClient> m_client;
};
