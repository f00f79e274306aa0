#pragma once

#include "streaming/hostaction.h"

class Session;
class StreamingPreferences;

// The stream's start from a host text and an app name up to the session:
// finds the host, checks that it is paired, waits for its app list, finds the
// app (whole name, any case), settles another app that runs on the host (the
// caller confirms, then it is quit) and creates the stream session. Every failure is reported once
// through `failed`. Main thread only.
class StreamStart : public HostAction {
    Q_OBJECT

public:
    StreamStart(const QString& computer, const QString& app, StreamingPreferences* preferences,
                QObject* parent = nullptr);

    // The user agreed to quit the app that runs on the host.
    Q_INVOKABLE void quitRunningApp();

    static constexpr int kSeekTimeoutMs = 30000;
    static constexpr int kAppTimeoutMs = 10000;

signals:
    void searchingApp();
    // The receiver owns the session.
    void sessionCreated(const QString& appName, Session* session);
    void appQuitRequired(const QString& appName);

private:
    void actOn(const NvComputerPtr& computer, const QString& hostName) override;
    void handle(const LauncherEvent& event) override;
    void checkApps();

    QString m_appName;
    StreamingPreferences* m_preferences;
    NvComputerPtr m_computer;
};
