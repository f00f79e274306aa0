#include "backend/pinnedcertificates.h"

#include "backend/pem.h"

#include <QSettings>

namespace {

constexpr char kGroup[] = "pinnedcerts";

// A host's uuid comes from the host; hex keeps any text from being read as a
// group path or a special key.
QString keyFor(const QString& hostUuid)
{
    return QLatin1String(kGroup) + QLatin1Char('/') + QString::fromLatin1(hostUuid.toUtf8().toHex());
}

}

namespace PinnedCertificates {

void store(const QString& hostUuid, const QSslCertificate& certificate)
{
    if (hostUuid.isEmpty() || certificate.isNull()) {
        return;
    }
    QSettings settings;
    settings.setValue(keyFor(hostUuid), certificate.toPem());
}

QSslCertificate load(const QString& hostUuid)
{
    if (hostUuid.isEmpty()) {
        return QSslCertificate();
    }
    return certificateFromPem(QSettings().value(keyFor(hostUuid)).toByteArray());
}

void forget(const QString& hostUuid)
{
    if (hostUuid.isEmpty()) {
        return;
    }
    QSettings settings;
    settings.remove(keyFor(hostUuid));
}

}
