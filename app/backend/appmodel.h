#pragma once

#include "backend/computermanager.h"
#include "backend/nvapp.h"

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QString>

class Session;

// The apps of one host that the launcher offers: only the app named
// "Desktop", listed twice, first for a stream without virtual USB and then
// for one with it. Follows the host through the manager's change signal.
// Main thread only.
class AppModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Roles {
        NameRole = Qt::UserRole,
        RunningRole,
        HiddenRole,
        AppIdRole,
        DirectLaunchRole,
        AppCollectorGameRole,
        UseVirtualUsbRole,
    };

    explicit AppModel(QObject* parent = nullptr);

    // Binds the model to one host: the host with `computerUuid` when one is
    // given, else the row `computerIndex` of the manager's sorted list.
    Q_INVOKABLE void initialize(ComputerManager* computerManager, int computerIndex, bool showHiddenGames,
                                const QString& computerUuid = QString());
    Q_INVOKABLE bool hasLaunchableApps();
    // The first row marked for direct launch, else -1.
    Q_INVOKABLE int getDirectLaunchAppIndex();
    Q_INVOKABLE int getRunningAppId();
    // Null when no app runs or the running app is not in the list.
    Q_INVOKABLE QString getRunningAppName();
    // Empty without a host.
    Q_INVOKABLE QString getComputerActiveAddress();
    Q_INVOKABLE void quitRunningApp();
    Q_INVOKABLE void setAppHidden(int appIndex, bool hidden);
    // Marking an app unmarks every other app of the host.
    Q_INVOKABLE void setAppDirectLaunch(int appIndex, bool directLaunch);

    // The host; null before a host is found and after it was removed.
    NvComputerPtr getComputer() const { return m_computer; }
    // A new session for the host and a copy of the row's app, with the
    // process-wide preferences, from the registered factory (modelsessions.h);
    // the caller owns it. Null without a host, for a row the model does not
    // have, or without a factory.
    Session* createSessionForApp(int appIndex);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The rows shown for a host's app list.
    static QList<NvApp> buildShownApps(const QList<NvApp>& apps);

signals:
    // The host went offline, is no longer paired, or was removed.
    void computerLost();

public slots:
    void handleComputerStateChanged(const NvComputerPtr& computer);

private:
    void replaceAppList(const QList<NvApp>& apps);
    bool hostStillKnown() const;
    void dropComputer();
    void notifyRunningChanged(int appId);

    NvComputerPtr m_computer;
    ComputerManager* m_computerManager = nullptr;
    QList<NvApp> m_apps;
    QList<NvApp> m_allApps;
    int m_currentGameId = 0;
};
