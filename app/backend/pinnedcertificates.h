#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QString>

// The certificates of the hosts this client has paired with, kept in the
// settings store by host uuid, so that any later process can talk HTTPS to a
// paired host. Host records themselves are not stored. Callable from any
// thread.
namespace PinnedCertificates {

void store(const QString& hostUuid, const QSslCertificate& certificate);
// A null certificate when none is kept for the host.
QSslCertificate load(const QString& hostUuid);
// Drops the host's certificate and its SSH host key: the host was unpaired
// or deleted.
void forget(const QString& hostUuid);

// The SHA-256 of the public key that the host's SSH server presented on the
// first connection (trust on first use), kept beside the certificate. Empty
// when none is kept.
void storeSshHostKey(const QString& hostUuid, const QByteArray& keySha256);
QByteArray loadSshHostKey(const QString& hostUuid);
void forgetSshHostKey(const QString& hostUuid);

}
