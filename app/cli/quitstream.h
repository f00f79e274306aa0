#pragma once

#include "streaming/hostaction.h"

namespace CliQuitStream {

// The "quit" action: finds the host, checks that it is paired and quits its
// running app; ends the event loop with 0 on success, and reports failures
// through `failed`. Main thread only.
class QuitAppAction : public HostAction {
    Q_OBJECT

public:
    explicit QuitAppAction(const QString& computer, QObject* parent = nullptr);

    static constexpr int kSeekTimeoutMs = 10000;

signals:
    void quittingApp();

private:
    void actOn(const NvComputerPtr& computer, const QString& hostName) override;
    void handle(const LauncherEvent& event) override;
};

}
