#pragma once

#include "backend/computermanager.h"
#include "backend/nvapp.h"

#include <QDir>
#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QSet>
#include <QString>
#include <QUrl>

class QThreadPool;

// The disk cache of app box art: one folder per host, named by the host's
// uuid, holding "<app id>.png" files. Missing art is fetched from the host in
// the background on a pool of its own (at most four downloads at a time).
//
// The manager lives on the thread that created it; results come back there
// as queued signals. Its destructor drops queued downloads and waits for the
// running ones.
class BoxArtManager : public QObject {
    Q_OBJECT

public:
    static constexpr char kPlaceholderUrl[] = "qrc:/res/no_app_image.png";

    // Opens the cache at DataPaths::artworkCacheDirectory, creating it when
    // missing. Without a configured directory nothing is cached or fetched.
    explicit BoxArtManager(QObject* parent = nullptr);
    // The same with the cache at `cacheDirectory`.
    BoxArtManager(const QString& cacheDirectory, QObject* parent);
    ~BoxArtManager() override;

    // The cached art of `app` as a local file URL; otherwise the placeholder
    // URL, and a download starts unless one for the same file is under way.
    // A cached file that is empty or does not decode counts as missing.
    QUrl artworkUrlFor(const NvComputerPtr& computer, const NvApp& app);

    // Downloads and stores the art of one app; blocks (runs on the pool).
    // The local file URL, or an empty URL when nothing was stored.
    QUrl fetchBoxArt(const NvComputerPtr& computer, int appId);

    // The cache file of one app, creating the host's folder when missing.
    // Empty when the host's uuid cannot name a folder or the folder cannot be
    // made private.
    QString cachedImagePath(const NvComputerPtr& computer, int appId);

    // Deletes the host's folder of the cache at DataPaths::artworkCacheDirectory
    // (or at `cacheDirectory`) with everything in it, when it exists.
    static void removeHostImages(const NvComputerPtr& computer);
    static void removeHostImages(const QString& cacheDirectory, const QString& uuid);

    // Whether `uuid` may name a cache folder: hexadecimal digits and hyphens,
    // 1 to 64 characters. The uuid comes from the host's unauthenticated
    // reply, so anything else ("..", a path) is refused.
    static bool isUsableUuid(const QString& uuid);

    QString cacheDirectory() const { return m_cacheDir.path(); }
    // Waits (at most `timeoutMs`) until no download is queued or running;
    // their results still arrive as queued calls. True when all are done.
    bool waitForDownloads(int timeoutMs);

signals:
    // A download stored a file; `image` is its file URL.
    void boxArtLoadComplete(const NvComputerPtr& computer, const NvApp& app, const QUrl& image);

public slots:
    void handleBoxArtLoadComplete(const NvComputerPtr& computer, const NvApp& app, const QUrl& image);

private:
    friend class NetworkBoxArtLoadTask;

    void finishDownload(const QString& path);
    static QString hostFolderName(const NvComputerPtr& computer);

    QDir m_cacheDir;
    bool m_usable = false;
    QThreadPool* m_pool;
    QMutex m_inFlightMutex;
    QSet<QString> m_inFlight; // cache file paths with a queued or running download
};

// One background download: fetches, tries once more when nothing was stored,
// and reports the outcome (also an empty one). Deletes itself after run.
class NetworkBoxArtLoadTask : public QObject, public QRunnable {
    Q_OBJECT

public:
    NetworkBoxArtLoadTask(BoxArtManager* manager, NvComputerPtr computer, const NvApp& app, QString path);

    void run() override;

signals:
    void boxArtFetchCompleted(const NvComputerPtr& computer, const NvApp& app, const QUrl& image);

private:
    BoxArtManager* m_manager;
    NvComputerPtr m_computer;
    NvApp m_app;
    QString m_path;
};
