/*
 * Keeps a per-host folder of app images on disk and fetches missing ones in the background.
 * artworkUrlFor is the entry point: it maps a host and an app to a cache path and returns a local
 * URL when a decodable file is present. Otherwise it records the path in m_inFlight and queues a
 * NetworkBoxArtLoadTask on the manager's own pool. The task calls fetchBoxArt and clears the path
 * through finishDownload. Its completion signal reaches handleBoxArtLoadComplete, which passes on
 * only non-empty results. m_inFlightMutex guards m_inFlight between callers and pool threads.
 */
#include "backend/boxartmanager.h"

#include "backend/nvhttp.h"
#include "platform/privatefiles.h"
#include "shell/datapaths.h"
#include "shell/qthandover.h"

#include <QDebug>
#include <QFileInfo>
#include <QImageReader>
#include <QMutexLocker>
#include <QReadLocker>
#include <QSaveFile>
#include <QThreadPool>

namespace {

constexpr int kDownloadThreads = 4;
constexpr int kMaxUuidLength = 64;

// Whether the cached file at `path` is there, not empty and decodes.
bool isUsableCacheFile(const QString& path)
{
    const QFileInfo info(path);
    // The size limit rejects a file before it is decoded, and a full read catches files that are
    // truncated or corrupt.
    if (!info.isFile() || info.size() <= 0 || info.size() > NvHTTP::kMaxAppAssetBytes) {
        return false;
    }
    QImageReader reader(path);
    return !reader.read().isNull();
}

}

BoxArtManager::BoxArtManager(QObject* parent) : BoxArtManager(DataPaths::artworkCacheDirectory(), parent) {}

BoxArtManager::BoxArtManager(const QString& cacheDirectory, QObject* parent)
    : QObject(parent), m_pool(new QThreadPool(this))
{
    m_pool->setMaxThreadCount(kDownloadThreads);
    // m_usable stays false, so cachedImagePath returns empty and every request gets the
    // placeholder.
    if (cacheDirectory.isEmpty()) {
        // Without a configured place the cache would land in whatever the
        // current directory is.
        qWarning() << "No box art cache directory; box art stays a placeholder";
        return;
    }
    const QFileInfo info(cacheDirectory);
    // The parent is created first; whether the platform helper can make the final directory
    // private decides m_usable.
    QDir().mkpath(info.absolutePath());
    m_usable = platform::ensurePrivateDirectory(info.absoluteFilePath());
    if (!m_usable) {
        qWarning().noquote() << "Box art cache directory unusable:" << cacheDirectory;
    }
    // The path is set even when unusable, so cacheDirectory() still reports it.
    m_cacheDir.setPath(info.absoluteFilePath());
}

BoxArtManager::~BoxArtManager()
{
    // The tasks use this object; they must be gone before its members are.
    m_pool->clear();
    m_pool->waitForDone();
}

bool BoxArtManager::waitForDownloads(int timeoutMs)
{
    return m_pool->waitForDone(timeoutMs);
}

bool BoxArtManager::isUsableUuid(const QString& uuid)
{
    // "ab-12" is accepted; "..", empty, or anything over 64 characters is refused.
    if (uuid.isEmpty() || uuid.size() > kMaxUuidLength) {
        return false;
    }
    for (QChar c : uuid) {
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex && c != u'-') {
            return false;
        }
    }
    return true;
}

QString BoxArtManager::hostFolderName(const NvComputerPtr& computer)
{
    QString uuid;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    if (!isUsableUuid(uuid)) {
        // The logged uuid is cut to 64 characters.
        qWarning().noquote() << "Refusing box art for a host with the uuid" << uuid.left(kMaxUuidLength);
        return QString();
    }
    return uuid;
}

QString BoxArtManager::cachedImagePath(const NvComputerPtr& computer, int appId)
{
    if (!m_usable) {
        return QString();
    }
    const QString folder = hostFolderName(computer);
    if (folder.isEmpty()) {
        return QString();
    }
    const QString hostDir = m_cacheDir.filePath(folder);
    // Checked on every call, so a host folder deleted meanwhile is made again.
    if (!platform::ensurePrivateDirectory(hostDir)) {
        qWarning().noquote() << "Box art folder unusable:" << hostDir;
        return QString();
    }
    // App 42 of host "ab-12" maps to "<cache>/ab-12/42.png".
    return QDir(hostDir).filePath(QString::number(appId) + QStringLiteral(".png"));
}

QUrl BoxArtManager::artworkUrlFor(const NvComputerPtr& computer, const NvApp& app)
{
    const QString path = cachedImagePath(computer, app.id);
    if (path.isEmpty()) {
        return QUrl(QString::fromLatin1(kPlaceholderUrl));
    }
    {
        QMutexLocker locker(&m_inFlightMutex);
        // The check and the insert happen under one mutex, so only one of two concurrent callers
        // starts a download.
        if (m_inFlight.contains(path)) {
            // The running download reports when it is done; two writers of
            // one file are never let loose.
            return QUrl(QString::fromLatin1(kPlaceholderUrl));
        }
        if (isUsableCacheFile(path)) {
            return QUrl::fromLocalFile(path);
        }
        m_inFlight.insert(path);
    }

    // The task keeps this pointer; the destructor waits for running tasks before the members go.
    auto* task = new NetworkBoxArtLoadTask(this, computer, app, path);
    connect(task, &NetworkBoxArtLoadTask::boxArtFetchCompleted, this, &BoxArtManager::handleBoxArtLoadComplete);
    qthandover::startOnPool(*m_pool, task);
    return QUrl(QString::fromLatin1(kPlaceholderUrl));
}

QUrl BoxArtManager::fetchBoxArt(const NvComputerPtr& computer, int appId)
{
    const QString path = cachedImagePath(computer, appId);
    if (path.isEmpty()) {
        return QUrl();
    }

    QImage image;
    // Download exceptions are logged and end as a null image, that is, nothing stored.
    try {
        NvHTTP http(computer.get());
        image = http.downloadAppAsset(appId);
    }
    catch (const std::exception& e) {
        qWarning().noquote() << "Box art download of app" << appId << "failed:" << e.what();
    }
    if (image.isNull()) {
        return QUrl();
    }

    // Written aside and renamed into place, so a reader never sees half a file.
    QSaveFile file(path);
    // Short-circuits: a failed open skips the save, and commit replaces the target only when
    // everything succeeded.
    if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG") && file.commit()) {
        return QUrl::fromLocalFile(path);
    }
    file.cancelWriting();
    // Any file already at the path is deleted as well.
    QFile::remove(path);
    qWarning().noquote() << "Unable to store box art at" << path;
    return QUrl();
}

void BoxArtManager::removeHostImages(const NvComputerPtr& computer)
{
    // Uses the default cache directory, not any instance's; with none configured nothing is
    // removed.
    const QString cacheDirectory = DataPaths::artworkCacheDirectory();
    if (cacheDirectory.isEmpty()) {
        return;
    }
    QString uuid;
    {
        QReadLocker locker(&computer->lock);
        uuid = computer->uuid;
    }
    removeHostImages(cacheDirectory, uuid);
}

void BoxArtManager::removeHostImages(const QString& cacheDirectory, const QString& uuid)
{
    // A refused uuid never becomes part of a path that is deleted recursively.
    if (!isUsableUuid(uuid)) {
        return;
    }
    QDir hostDir(QDir(cacheDirectory).filePath(uuid));
    if (hostDir.exists()) {
        hostDir.removeRecursively();
    }
}

void BoxArtManager::handleBoxArtLoadComplete(const NvComputerPtr& computer, const NvApp& app, const QUrl& image)
{
    // Failures are dropped here, so listeners only hear of stored files.
    if (!image.isEmpty()) {
        emit boxArtLoadComplete(computer, app, image);
    }
}

void BoxArtManager::finishDownload(const QString& path)
{
    QMutexLocker locker(&m_inFlightMutex);
    m_inFlight.remove(path);
}

NetworkBoxArtLoadTask::NetworkBoxArtLoadTask(BoxArtManager* manager, NvComputerPtr computer, const NvApp& app,
                                             QString path)
    : m_manager(manager), m_computer(std::move(computer)), m_app(app), m_path(std::move(path))
{
}

void NetworkBoxArtLoadTask::run()
{
    QUrl image = m_manager->fetchBoxArt(m_computer, m_app.id);
    if (image.isEmpty()) {
        image = m_manager->fetchBoxArt(m_computer, m_app.id);
    }
    // The path leaves m_inFlight before the result is posted, so a request made on receiving the
    // signal does not find it still busy.
    m_manager->finishDownload(m_path);
    emit boxArtFetchCompleted(m_computer, m_app, image);
}
