#pragma once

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
// Drops the host's certificate: the host was unpaired or deleted.
void forget(const QString& hostUuid);

}
