#pragma once

#include "streaming/launcherevents.h"

#include <QObject>
#include <QVariant>

#include <memory>

class Session;
class StreamingPreferences;

namespace CliStartStream {

class LauncherState;

// The "stream" action up to the session: finds the host, checks that it is
// paired, waits for its app list, finds the app (whole name, any case),
// settles another app that runs on the host (the caller confirms, then it
// is quit) and creates the stream session. Every failure is reported once
// through `failed`. Main thread only.
class Launcher : public QObject {
    Q_OBJECT
    friend class LauncherState;

public:
    Launcher(const QString& computer, const QString& app, StreamingPreferences* preferences,
             QObject* parent = nullptr);
    ~Launcher() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    // The user agreed to quit the app that runs on the host.
    Q_INVOKABLE void quitRunningApp();
    Q_INVOKABLE bool isExecuted() const;

    static constexpr int kSeekTimeoutMs = 30000;
    static constexpr int kAppTimeoutMs = 10000;

signals:
    void searchingComputer();
    void searchingApp();
    // The receiver owns the session.
    void sessionCreated(const QString& appName, Session* session);
    void failed(const QString& text);
    void appQuitRequired(const QString& appName);

private slots:
    void onComputerFound(const NvComputerPtr& computer);
    void onComputerUpdated(const NvComputerPtr& computer);
    void onTimeout();
    void onQuitAppCompleted(const QVariant& error);

private:
    std::unique_ptr<LauncherState> m_state;
};

}
