#pragma once

#include <QByteArray>
#include <QSslCertificate>

// The first certificate of a PEM text; null when there is none.
inline QSslCertificate certificateFromPem(const QByteArray& pem)
{
    if (pem.isEmpty()) {
        return QSslCertificate();
    }
    const QList<QSslCertificate> certs = QSslCertificate::fromData(pem, QSsl::Pem);
    return certs.isEmpty() ? QSslCertificate() : certs.first();
}
