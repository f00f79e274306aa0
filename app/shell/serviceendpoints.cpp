/*
 * Reads each service address from QSettings under the "endpoints" group and falls back to a
 * built-in default when the stored value is missing or blank; resolve joins a path onto a base
 * URL.
 */
#include "shell/serviceendpoints.h"

#include <QSettings>

namespace {

constexpr char kDefaultCrashReportDsn[] = "https://5f3c9a1e07b24d6e8c1a2b3d4e5f6a7b@crash.kivo-stream.com/3";
constexpr char kDefaultRentalServiceBase[] = "https://api.kivo-stream.com";
constexpr char kDefaultDataServerBase[] = "https://data.kivo-stream.com";

// The value is trimmed before the emptiness test, so a setting made only of spaces counts as unset
// and yields the fallback.
QString setting(const char* key, const char* fallback)
{
    const QString value = QSettings().value(QLatin1String(key)).toString().trimmed();
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

}

namespace ServiceEndpoints {

QString crashReportDsn()
{
    return setting("endpoints/crashReportDsn", kDefaultCrashReportDsn);
}

QUrl rentalServiceBase()
{
    return QUrl(setting("endpoints/rentalServiceBase", kDefaultRentalServiceBase));
}

QUrl dataServerBase()
{
    return QUrl(setting("endpoints/dataServerBase", kDefaultDataServerBase));
}

// Trailing slashes of the base path are dropped first: a base path "/v1/" with path "/x" gives
// "/v1/x", not "/v1//x"; the rest of `base` is kept.
QUrl resolve(const QUrl& base, const QString& path)
{
    QUrl url(base);
    QString basePath = url.path();
    while (basePath.endsWith(u'/')) {
        basePath.chop(1);
    }
    url.setPath(basePath + path);
    return url;
}

}
