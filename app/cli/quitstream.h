#pragma once

#include "streaming/launcherevents.h"

#include <QObject>
#include <QVariant>

#include <memory>

namespace CliQuitStream {

class LauncherState;

// The "quit" action: finds the host, checks that it is paired and quits its
// running app; ends the event loop with 0 on success, and reports failures
// through `failed`. Main thread only.
class Launcher : public QObject {
    Q_OBJECT
    friend class LauncherState;

public:
    explicit Launcher(const QString& computer, QObject* parent = nullptr);
    ~Launcher() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const;

    static constexpr int kSeekTimeoutMs = 10000;

signals:
    void searchingComputer();
    void quittingApp();
    void failed(const QString& text);

private slots:
    void onComputerFound(const NvComputerPtr& computer);
    void onComputerSeekTimeout();
    void onQuitAppCompleted(const QVariant& error);

private:
    std::unique_ptr<LauncherState> m_state;
};

}
