#pragma once

#include "streaming/launcherevents.h"

#include <QObject>
#include <QString>
#include <QVariant>

class QTimer;

// What every host action of the command line shares (list, pair, quit and
// the stream's start): execute() searches for the host (a name, a uuid or an
// address) for at most the action's seek limit and announces it with
// searchingComputer; a host found online in the pairing state the action
// requires is handed to the action's actOn(), one in the other state or none
// within the limit ends the action with the action's text. From then on the
// host manager's reports (host updates, pairing and quit results, app lists)
// and the expiry of the action's own limit (startActTimer) go to the action's
// handle() until it ends. Each failure is reported once, through `failed`.
// Main thread only.
class HostAction : public QObject {
    Q_OBJECT

public:
    ~HostAction() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const;

signals:
    void searchingComputer();
    void failed(const QString& text);

protected:
    // The pairing state an action requires of its host.
    enum class Requires { Paired, Unpaired };

    HostAction(const QString& computerName, int seekTimeoutMs, Requires pairing, QObject* parent);

    // The host, found online in the required state; `hostName` is its name.
    virtual void actOn(const NvComputerPtr& computer, const QString& hostName) = 0;
    // One of the host manager's reports, or Timeout when the act limit ran
    // out, while the action acts.
    virtual void handle(const LauncherEvent& event) = 0;
    // The failure texts, translated unless overridden: no such host online
    // within the seek limit ("Failed to connect to %1"); the host named
    // `hostName` is not in the required pairing state (the text for an
    // unpaired host that was to stream).
    virtual QString seekFailedText() const;
    virtual QString pairingRefusedText(const QString& hostName) const;

    // The act limit: Timeout reaches handle() once `timeoutMs` passed
    // without stopActTimer() or an end.
    void startActTimer(int timeoutMs);
    void stopActTimer();
    // Ends the action with `text` reported through `failed`.
    void fail(const QString& text);
    // Ends the action without a failure.
    void finish();
    // Between the host found and the end.
    bool isActing() const;

    ComputerManager* manager() const { return m_manager; }
    const QString& computerName() const { return m_computerName; }

private slots:
    void onComputerFound(const NvComputerPtr& computer);
    void onComputerUpdated(const NvComputerPtr& computer);
    void onTimeout();
    void onPairingCompleted(const NvComputerPtr& computer, const QString& error);
    void onQuitAppCompleted(const QVariant& error);
    void onAppListRefreshed(const NvComputerPtr& computer, bool success);

private:
    enum class Stage { Initial, SeekComputer, Acting, Ended };

    void advance(const LauncherEvent& event);
    void start(ComputerManager* manager);
    void found(const NvComputerPtr& computer);

    QString m_computerName;
    int m_seekTimeoutMs;
    Requires m_pairing;
    ComputerManager* m_manager = nullptr;
    QTimer* m_actTimer;
    Stage m_stage = Stage::Initial;
};
