#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Asks the rental service once whether a newer client exists for this
// platform: fetches the public update manifest, takes the first entry that fits
// the running system and announces it when its version is above ours.
class AutoUpdateChecker : public QObject {
    Q_OBJECT

public:
    // The running system as the manifest's entries are matched against it.
    struct SystemInfo {
        QString productType;       // QSysInfo::productType
        QString buildArchitecture; // QSysInfo::buildCpuArchitecture
        QString kernelVersion;     // QSysInfo::kernelVersion
    };
    struct ManifestEntry {
        QString version;
        QString browserUrl;
    };

    explicit AutoUpdateChecker(QObject* parent = nullptr);

    // One GET of the manifest; does nothing once a reply was handled.
    Q_INVOKABLE void start();

    // A dotted version as numbers; a part that is not wholly a number is 0.
    static QList<int> parseVersion(const QString& version);
    // <0, 0, >0 as `a` is below, equal to or above `b` (missing parts are 0).
    static int compareVersions(const QList<int>& a, const QList<int>& b);
    // The first manifest entry that fits `system`, logging every entry it
    // skips for a fault. False when the manifest is malformed or none fits.
    static bool findManifestMatch(const QByteArray& body, const SystemInfo& system, ManifestEntry* match);
    static SystemInfo runningSystem();

signals:
    void onUpdateAvailable(QString newVersion, QString url);

private slots:
    void handleUpdateCheckRequestFinished(QNetworkReply* reply);

private:
    QList<int> m_currentVersion;
    QNetworkAccessManager* m_nam = nullptr;
};
