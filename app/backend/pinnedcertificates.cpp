/*
 * Keeps each paired host's certificate as PEM and its SSH host-key hash as hex text in QSettings.
 * The two live in separate groups, both keyed by the hex of the host uuid. Each call opens its own
 * QSettings object, and every function does nothing for an empty uuid.
 */
#include "backend/pinnedcertificates.h"

#include "backend/pem.h"

#include <QSettings>

namespace {

constexpr char kGroup[] = "pinnedcerts";
constexpr char kSshGroup[] = "pinnedsshkeys";

// A host's uuid comes from the host; hex keeps any text from being read as a
// group path or a special key.
QString keyFor(const QString& hostUuid, const char* group = kGroup)
{
    // A uuid "ab" becomes the key "pinnedcerts/6162"; the SSH group uses the same hex suffix.
    return QLatin1String(group) + QLatin1Char('/') + QString::fromLatin1(hostUuid.toUtf8().toHex());
}

}

namespace PinnedCertificates {

void store(const QString& hostUuid, const QSslCertificate& certificate)
{
    // A null certificate is ignored rather than clearing the host's existing pin.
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
    // forget clears both groups; forgetSshHostKey clears only the SSH one.
    settings.remove(keyFor(hostUuid, kSshGroup));
}

void storeSshHostKey(const QString& hostUuid, const QByteArray& keySha256)
{
    if (hostUuid.isEmpty() || keySha256.isEmpty()) {
        return;
    }
    QSettings settings;
    settings.setValue(keyFor(hostUuid, kSshGroup), QString::fromLatin1(keySha256.toHex()));
}

QByteArray loadSshHostKey(const QString& hostUuid)
{
    if (hostUuid.isEmpty()) {
        return QByteArray();
    }
    // A missing value gives empty text and so an empty result.
    return QByteArray::fromHex(QSettings().value(keyFor(hostUuid, kSshGroup)).toString().toLatin1());
}

void forgetSshHostKey(const QString& hostUuid)
{
    if (hostUuid.isEmpty()) {
        return;
    }
    QSettings settings;
    settings.remove(keyFor(hostUuid, kSshGroup));
}

}
