#pragma once

#include <QString>
#include <QUrl>

// Outbound addresses of the shell's background services. Each is a setting
// (settings store, group "endpoints") whose default is the product's own
// service, so a deployment or a test can point it elsewhere.
namespace ServiceEndpoints {

// "endpoints/crashReportDsn": the crash-report project's DSN.
QString crashReportDsn();
// "endpoints/rentalServiceBase": the rental service's REST base URL; the
// update manifest is "/api/public/client-version" below it.
QUrl rentalServiceBase();
// "endpoints/dataServerBase": the web server of the host compatibility text
// and the gamepad mapping database.
QUrl dataServerBase();

// `path` (starting with "/") appended to the path of `base`.
QUrl resolve(const QUrl& base, const QString& path);

// Largest body a data fetch accepts; a larger reply is refused and the cached
// copy kept.
inline constexpr qint64 kMaxFetchedBodyBytes = 8 * 1024 * 1024;

}
