/*
 * Fetches the update manifest once, picks the first entry that fits the running platform and
 * compares its version with the built-in one. The constructor creates the network manager and
 * parses the built-in version. start() sends the single GET. The finished handler releases the
 * manager, so later start() calls return at once. A newer match is announced through
 * onUpdateAvailable only when its download address is an https URL with a host; equal or older
 * versions are only logged.
 */
#include "shell/autoupdatechecker.h"

#include "shell/netfetch.h"
#include "shell/serviceendpoints.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrl>

namespace {

constexpr char kCurrentVersion[] = "6.5.27";
constexpr char kManifestPath[] = "/api/public/client-version";

}

AutoUpdateChecker::AutoUpdateChecker(QObject* parent) : QObject(parent)
{
    // The manager is parented to this object, and its finished signal is the only path to the
    // reply handler.
    m_nam = NetFetch::newManager(this);
    connect(m_nam, &QNetworkAccessManager::finished, this, &AutoUpdateChecker::handleUpdateCheckRequestFinished);
    qDebug() << "Current KiVO version:" << kCurrentVersion;
    // Parsed once here, so every comparison in the handler uses the same numbers.
    m_currentVersion = parseVersion(QString::fromLatin1(kCurrentVersion));
}

void AutoUpdateChecker::start()
{
    if (m_nam == nullptr) {
        return;
    }
    QNetworkRequest request(
        ServiceEndpoints::resolve(ServiceEndpoints::rentalServiceBase(), QString::fromLatin1(kManifestPath)));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    QNetworkReply* reply = m_nam->get(request);
    // Caps the body at the shared fetch limit; the handler checks the same limit before reading
    // anything.
    NetFetch::limitBody(reply, ServiceEndpoints::kMaxFetchedBodyBytes);
}

// Each dot-separated part becomes a number, and a part that toInt rejects counts as 0:
// "5.15.0-91-generic" gives [5, 15, 0], and an empty string gives [0].
QList<int> AutoUpdateChecker::parseVersion(const QString& version)
{
    QList<int> numbers;
    for (const QString& part : version.split(u'.')) {
        bool ok = false;
        const int value = part.toInt(&ok);
        numbers.append(ok ? value : 0);
    }
    return numbers;
}

int AutoUpdateChecker::compareVersions(const QList<int>& a, const QList<int>& b)
{
    // Compares up to the longer list, padding the shorter one with zeros, so [6, 5] and [6, 5, 0]
    // are equal, while [6, 5, 27] against [6, 6] stops at the second part and returns -1.
    const qsizetype count = qMax(a.size(), b.size());
    for (qsizetype i = 0; i < count; i++) {
        const int left = i < a.size() ? a[i] : 0;
        const int right = i < b.size() ? b[i] : 0;
        if (left != right) {
            return left < right ? -1 : 1;
        }
    }
    return 0;
}

AutoUpdateChecker::SystemInfo AutoUpdateChecker::runningSystem()
{
    return {QSysInfo::productType(), QSysInfo::buildCpuArchitecture(), QSysInfo::kernelVersion()};
}

bool AutoUpdateChecker::findManifestMatch(const QByteArray& body, const SystemInfo& system, ManifestEntry* match)
{
    QJsonParseError error {};
    // Decoding and re-encoding turns invalid UTF-8 bytes into replacement characters before
    // parsing.
    const QJsonDocument document = QJsonDocument::fromJson(QString::fromUtf8(body).toUtf8(), &error);
    if (document.isNull()) {
        qWarning().noquote() << "Update manifest malformed:" << error.errorString();
        return false;
    }
    // A document whose top level is an object yields an empty array here, so it fails with the
    // same message as an empty list.
    const QJsonArray entries = document.array();
    if (entries.isEmpty()) {
        qWarning() << "Update manifest doesn't contain an array";
        return false;
    }

    static const char* const kVitalFields[] = {"platform", "arch", "version", "browser_url"};
    for (const QJsonValue& value : entries) {
        if (!value.isObject()) {
            qWarning().noquote() << "Update manifest contained unrecognized entry:" << value.toString();
            continue;
        }
        const QJsonObject entry = value.toObject();
        bool missing = false;
        bool wrongType = false;
        // All four fields are checked before deciding, so an entry that lacks one field is
        // reported as missing even if another field has the wrong type.
        for (const char* field : kVitalFields) {
            const QJsonValue member = entry.value(QLatin1String(field));
            if (member.isUndefined()) {
                missing = true;
            } else if (!member.isString()) {
                wrongType = true;
            }
        }
        if (missing) {
            qWarning() << "Update manifest entry missing vital field";
            continue;
        }
        if (wrongType) {
            qWarning() << "Update manifest entry has unexpected vital field type";
            continue;
        }
        // Architecture and product type must match exactly, and the first entry that passes every
        // check wins, so manifest order sets priority.
        if (entry.value(QLatin1String("arch")).toString() != system.buildArchitecture
            || entry.value(QLatin1String("platform")).toString() != system.productType) {
            continue;
        }
        const QJsonValue kernelRequirement = entry.value(QLatin1String("kernel_version_at_least"));
        // The kernel bound is optional and applies only when it is a string; a missing or
        // non-string bound matches any kernel.
        if (kernelRequirement.isString()
            && compareVersions(parseVersion(system.kernelVersion), parseVersion(kernelRequirement.toString())) < 0) {
            qDebug().noquote() << "Skipping manifest entry due to kernel version (" << system.kernelVersion << "<"
                               << kernelRequirement.toString() << ")";
            continue;
        }
        match->version = entry.value(QLatin1String("version")).toString();
        match->browserUrl = entry.value(QLatin1String("browser_url")).toString();
        qDebug() << "Found update manifest match for current platform";
        qDebug().noquote() << "Latest version of KiVO for this platform is:" << match->version;
        return true;
    }
    qWarning().noquote() << "No entry in update manifest found for current platform:" << system.buildArchitecture
                         << system.productType << system.kernelVersion;
    return false;
}

void AutoUpdateChecker::handleUpdateCheckRequestFinished(QNetworkReply* reply)
{
    // The manager goes away after the first reply, which makes any later start() return without
    // sending a request.
    m_nam->deleteLater();
    m_nam = nullptr;

    // The size check comes first, so a reply flagged as oversized is refused whatever its network
    // error.
    if (NetFetch::isOversized(reply, ServiceEndpoints::kMaxFetchedBodyBytes)) {
        qWarning() << "Update manifest refused: larger than" << ServiceEndpoints::kMaxFetchedBodyBytes << "bytes";
        reply->deleteLater();
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << "Update checking failed with error:" << NetFetch::errorName(reply->error());
        reply->deleteLater();
        return;
    }
    const QByteArray body = reply->readAll();
    reply->deleteLater();

    ManifestEntry match;
    if (!findManifestMatch(body, runningSystem(), &match)) {
        return;
    }
    // A negative order means the manifest's version is newer: a current [1, 2, 3] against "1.3"
    // gives -1.
    const int order = compareVersions(m_currentVersion, parseVersion(match.version));
    if (order < 0) {
        qDebug() << "Update available";
        // The address is shown to the user as a download link: only a secure
        // web address is handed on.
        const QUrl url(match.browserUrl, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
            qWarning().noquote() << "Update manifest download address is not an https URL:" << match.browserUrl;
            return;
        }
        // The signal carries the address text as the manifest gave it, not the parsed URL.
        emit onUpdateAvailable(match.version, match.browserUrl);
    } else if (order == 0) {
        qDebug() << "Update manifest version equal to current version";
    } else {
        qDebug() << "Update manifest version lower than current version";
    }
}
