/*
 * Two one-shot downloads from the data server, plus a check built on the first of them.
 * CompatFetcher fetches the latest supported host version and stores it in the settings store.
 * hostVersionAllowed later compares a host's version against that stored value. MappingFetcher
 * refreshes the cached gamepad mapping file with a conditional GET dated by the cached copy. Each
 * fetcher drops its network manager after its first reply, so start() works once, and each emits
 * finished on every outcome.
 */
#include "shell/compatfetcher.h"

#include "shell/datapaths.h"
#include "shell/netfetch.h"
#include "shell/serviceendpoints.h"

#include <QDateTime>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QStringList>

namespace {

constexpr char kLatestSupportedVersion[] = "latestsupportedversion-v1";
constexpr char kCompatPath[] = "/compatibility/v1";
constexpr char kMappingPath[] = "/SDL_GameControllerDB/gamecontrollerdb.txt";
constexpr char kMappingFile[] = "gamecontrollerdb.txt";

// Resolves a path against the data server base and allows HTTP/2; both fetchers build their
// requests here.
QNetworkRequest dataServerRequest(const char* path)
{
    QNetworkRequest request(ServiceEndpoints::resolve(ServiceEndpoints::dataServerBase(), QString::fromLatin1(path)));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    return request;
}

}

CompatFetcher::CompatFetcher(QObject* parent) : QObject(parent)
{
    m_nam = NetFetch::newManager(this);
    connect(m_nam, &QNetworkAccessManager::finished, this, &CompatFetcher::handleCompatInfoFetched);
}

void CompatFetcher::start()
{
    if (m_nam == nullptr) {
        return;
    }
    QNetworkReply* reply = m_nam->get(dataServerRequest(kCompatPath));
    NetFetch::limitBody(reply, kMaxBodyBytes);
}

void CompatFetcher::handleCompatInfoFetched(QNetworkReply* reply)
{
    // Releasing the manager makes later start() calls return at once. deleteLater only defers the
    // reply's deletion, so the reply can still be read below.
    m_nam->deleteLater();
    m_nam = nullptr;
    reply->deleteLater();

    if (NetFetch::isOversized(reply, kMaxBodyBytes)) {
        qWarning() << "Failed to download latest compatibility data: larger than" << kMaxBodyBytes << "bytes";
    } else if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << "Failed to download latest compatibility data:" << NetFetch::errorName(reply->error());
    } else {
        const QString latest = storeCompatText(reply->readAll());
        qInfo().noquote() << "Latest supported GFE server:" << latest;
    }
    // Emitted on failure too, so whoever waits is not left hanging after a failed download.
    emit finished();
}

QString CompatFetcher::storeCompatText(const QByteArray& body)
{
    // Only surrounding whitespace is removed. An empty body stores an empty value, which
    // hostVersionAllowed treats as no limit.
    const QString latest = QString::fromUtf8(body).trimmed();
    QSettings().setValue(QLatin1String(kLatestSupportedVersion), latest);
    return latest;
}

MappingFetcher::MappingFetcher(QObject* parent) : QObject(parent)
{
    m_nam = NetFetch::newManager(this);
    connect(m_nam, &QNetworkAccessManager::finished, this, &MappingFetcher::handleMappingListFetched);
}

void MappingFetcher::start()
{
    if (m_nam == nullptr) {
        return;
    }
    QNetworkRequest request = dataServerRequest(kMappingPath);
    const QFileInfo cached = DataPaths::statCacheFile(QLatin1String(kMappingFile));
    if (cached.exists()) {
        const QDateTime modified = cached.lastModified().toUTC();
        // A cached copy counts only if it is non-empty and not dated after now. Its UTC time
        // becomes If-Modified-Since, so an unchanged database comes back as 304 with no body.
        if (cached.size() >= 1 && modified <= QDateTime::currentDateTimeUtc()) {
            request.setHeader(QNetworkRequest::IfModifiedSinceHeader, modified);
        } else {
            // Empty, or dated in the future: not worth keeping, and its date
            // would hold back every newer database.
            DataPaths::removeCacheFile(QLatin1String(kMappingFile));
        }
    }
    QNetworkReply* reply = m_nam->get(request);
    NetFetch::limitBody(reply, ServiceEndpoints::kMaxFetchedBodyBytes);
}

void MappingFetcher::handleMappingListFetched(QNetworkReply* reply)
{
    m_nam->deleteLater();
    m_nam = nullptr;
    reply->deleteLater();

    if (NetFetch::isOversized(reply, ServiceEndpoints::kMaxFetchedBodyBytes)) {
        qWarning() << "Failed to download updated gamepad mappings: larger than"
                   << ServiceEndpoints::kMaxFetchedBodyBytes << "bytes";
    } else if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << "Failed to download updated gamepad mappings:" << NetFetch::errorName(reply->error());
    } else if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 304) {
        qInfo() << "Gamepad mappings are up to date";
    } else {
        const QByteArray body = reply->readAll();
        // An empty 200 body is not written, so it cannot replace the cached database with nothing.
        if (!body.isEmpty()) {
            DataPaths::storeCacheFile(QLatin1String(kMappingFile), body);
        }
        qInfo() << "Downloaded updated gamepad mappings";
    }
    emit finished();
}

bool CompatFetcher::hostVersionAllowed(const QString& hostVersion)
{
    // A blank host version allows the host without reading the store.
    if (hostVersion.trimmed().isEmpty()) {
        return true;
    }

    const QString latest = QSettings().value(QLatin1String(kLatestSupportedVersion)).toString();
    if (latest.isEmpty()) {
        return true;
    }

    const QStringList hostParts = hostVersion.split(u'.');
    const QStringList latestParts = latest.split(u'.');
    // A version needs at least two parts: "7" alone is unreadable and allows the host.
    if (hostParts.size() < 2) {
        qWarning().noquote() << "Failed to parse GFE version:" << hostVersion;
        return true;
    }
    if (latestParts.size() < 2) {
        qWarning().noquote() << "Failed to parse latest supported version:" << latest;
        return true;
    }

    const qsizetype count = qMax(hostParts.size(), latestParts.size());
    for (qsizetype i = 0; i < count; i++) {
        bool ok = true;
        const int hostPart = i < hostParts.size() ? hostParts[i].toInt(&ok) : 0;
        // A non-numeric or negative part in either version allows the host rather than blocking
        // it.
        if (!ok || hostPart < 0) {
            qWarning().noquote() << "Failed to parse GFE version:" << hostVersion;
            return true;
        }
        const int latestPart = i < latestParts.size() ? latestParts[i].toInt(&ok) : 0;
        if (!ok || latestPart < 0) {
            qWarning().noquote() << "Failed to parse latest supported version:" << latest;
            return true;
        }
        if (hostPart > latestPart) {
            qWarning().noquote() << "GFE version" << hostVersion << "is not supported by this version of Tidewater";
            return false;
        }
        if (hostPart < latestPart) {
            return true;
        }
    }
    return true;
}
