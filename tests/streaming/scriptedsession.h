#pragma once

// A stand-in for the stream session with the signals and calls the stream
// process's passes use, playing one script per session: a connection that
// starts or not, its end (error code, launch error, reconnect request) and
// whether it waits for a stop. Signals that the real session raises on its
// worker threads are raised on a thread of their own here too.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QWindow;

struct SessionScript {
    bool connects = true;
    QString launchError;
    QString stageFailure; // stage text; fails with error code -1
    bool reconnect = false;
    int endErrorCode = 0;
    bool waitForStop = false;
    bool rebootRequest = false;
    QString launchWarning; // raised before the connection starts
};

struct ScriptBook {
    QList<SessionScript> scripts;
    QStringList events; // what the sessions were asked to do
    int created = 0;
};

class ScriptedSession : public QObject {
    Q_OBJECT

public:
    explicit ScriptedSession(ScriptBook& book);

    void execWithEventPump(QWindow* window, std::function<void()> pump);
    void requestStop();
    ScriptedSession* createReconnectSession();
    void setRoomRebootComputer(const QString& uuid);
    void launchWarningNotShown();
    bool reconnectPending() const { return m_reconnectPending.load(); }
    bool asyncConnectSuccess() const { return m_connected; }

signals:
    void stageStarting(const QString& stage);
    void stageFailed(const QString& stage, int errorCode, const QString& failingPorts);
    void connectionStarted();
    void streamingWindowVisibleChanged(bool visible);
    void displayLaunchError(const QString& text);
    void displayLaunchWarning(const QString& text);
    void sessionFinished(int portTestResult, int errorCode);
    void readyForDeletion();
    void reconnectRequested();
    void roomRebootRequested();
    void showTrayMessage(const QString& title, const QString& message, const QString& level);

private:
    ScriptBook& m_book;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reconnectPending{false};
    bool m_connected = false;
};

QString streamPassHostUuid(const ScriptedSession& session);
