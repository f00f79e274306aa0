#pragma once

#include "cli/actioncommandlineparsers.h"
#include "streaming/launcherevents.h"

#include <QObject>
#include <QUrl>

#include <functional>

#include <memory>

namespace CliListApps {

class LauncherState;

// The "list" action: finds the host, fetches its app list and prints it on
// standard output (names, or a CSV table), then ends the event loop with 0;
// -1 after a failure, whose text goes to standard error. Main thread only.
class Launcher : public QObject {
    Q_OBJECT
    friend class LauncherState;

public:
    Launcher(const QString& computer, const ListCommandLineParser& arguments, QObject* parent = nullptr);
    ~Launcher() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const;

    // Milliseconds allowed for finding the host, and for its app list.
    static constexpr int kSeekTimeoutMs = 30000;
    static constexpr int kAppListTimeoutMs = 10000;

private slots:
    void onComputerFound(const NvComputerPtr& computer);
    void onComputerUpdated(const NvComputerPtr& computer);
    void onAppListRefreshed(const NvComputerPtr& computer, bool success);
    void onComputerSeekTimeout();

private:
    std::unique_ptr<LauncherState> m_state;
};

// The CSV table of `apps`: a header line and one line per app, its box art
// URL from `artworkUrl` (the placeholder without one).
QString appTableCsv(const QList<NvApp>& apps);
QString appTableCsv(const QList<NvApp>& apps, const std::function<QUrl(const NvApp&)>& artworkUrl);

}
