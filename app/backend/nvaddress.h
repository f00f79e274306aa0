#pragma once

#include <QHostAddress>
#include <QString>

// One way to reach a host: an address text (IPv4 or IPv6 literal without
// brackets, or a host name) and its port. Compared by exact text and port;
// an empty text is a null endpoint.
class NvEndpoint {
public:
    NvEndpoint() = default;
    NvEndpoint(const QString& address, quint16 port);
    NvEndpoint(const QHostAddress& address, quint16 port);

    QString address() const { return m_address; }
    quint16 port() const { return m_port; }
    bool isNull() const { return m_address.isEmpty(); }

    // "<NULL>", "[address]:port" for an IPv6 literal, else "address:port".
    QString toString() const;

    bool operator==(const NvEndpoint& other) const = default;

private:
    QString m_address;
    quint16 m_port = 0;
};
