#pragma once

#include "cli/actioncommandlineparsers.h"
#include "streaming/hostaction.h"

#include <QUrl>

#include <functional>

class BoxArtManager;

namespace CliListApps {

// The "list" action: finds the host, fetches its app list and prints it on
// standard output (names, or a CSV table), then ends the event loop with 0;
// -1 after a failure, whose text goes to standard error. Main thread only.
class ListAppsAction : public HostAction {
    Q_OBJECT

public:
    ListAppsAction(const QString& computer, const ListCommandLineParser& arguments, QObject* parent = nullptr);

    // Milliseconds allowed for finding the host, and for its app list.
    static constexpr int kSeekTimeoutMs = 30000;
    static constexpr int kAppListTimeoutMs = 10000;

private:
    void actOn(const NvComputerPtr& computer, const QString& hostName) override;
    void handle(const LauncherEvent& event) override;
    QString seekFailedText() const override;
    QString pairingRefusedText(const QString& hostName) const override;
    void printAppList();

    ListCommandLineParser m_arguments;
    BoxArtManager* m_boxArtManager;
    NvComputerPtr m_computer;
};

// The CSV table of `apps`: a header line and one line per app, its box art
// URL from `artworkUrl` (the placeholder without one).
QString appTableCsv(const QList<NvApp>& apps);
QString appTableCsv(const QList<NvApp>& apps, const std::function<QUrl(const NvApp&)>& artworkUrl);

}
