#pragma once

#include <QSslCertificate>
#include <QString>

// Whether the peer at `host`:`port` that shows the `pinned` certificate
// refuses this client's certificate, asked over one TLS connection of its own
// that presents the client identity and sends no request: true only when the
// peer showed `pinned` and then sent a fatal alert about the client's
// certificate. A failed HTTPS request alone cannot tell: the refusal may come
// after the handshake and be lost to a reset, and a failed handshake does not
// say whose certificate failed. The peer's verdict is its alert, or its
// session tickets (accepted); a peer that says neither within `timeoutMs`
// counts as not refusing. Blocks; any thread.
bool peerRefusesClientCertificate(const QString& host, quint16 port, const QSslCertificate& pinned, int timeoutMs);
