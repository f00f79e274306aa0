#pragma once

#include "streaming/launcherevents.h"

#include <QObject>

#include <memory>

namespace CliPair {

class LauncherState;

// The "pair" action: finds the host, refuses one that is paired already and
// pairs with the given PIN or a random one, which the user enters on the
// host. Reports through its signals; main thread only.
class Launcher : public QObject {
    Q_OBJECT
    friend class LauncherState;

public:
    Launcher(const QString& computer, const QString& pin, QObject* parent = nullptr);
    ~Launcher() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const;

    static constexpr int kSeekTimeoutMs = 10000;

signals:
    void searchingComputer();
    void pairing(const QString& pcName, const QString& pin);
    void failed(const QString& text);
    void success();

private slots:
    void onComputerFound(const NvComputerPtr& computer);
    void onPairingCompleted(const NvComputerPtr& computer, const QString& error);
    void onTimeout();

private:
    std::unique_ptr<LauncherState> m_state;
};

}
