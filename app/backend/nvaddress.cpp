/*
 * Builds endpoints from text or a parsed address and formats them as text.
 */
#include "backend/nvaddress.h"

NvEndpoint::NvEndpoint(const QString& address, quint16 port) : m_address(address), m_port(port) {}

NvEndpoint::NvEndpoint(const QHostAddress& address, quint16 port) : m_address(address.toString()), m_port(port) {}

QString NvEndpoint::toString() const
{
    if (isNull()) {
        return QStringLiteral("<NULL>");
    }
    // Host names and IPv4 text do not parse as IPv6, so only an IPv6 literal is bracketed: ::1
    // with port 47989 gives [::1]:47989.
    const QHostAddress parsed(m_address);
    if (parsed.protocol() == QAbstractSocket::IPv6Protocol) {
        return QStringLiteral("[%1]:%2").arg(m_address).arg(m_port);
    }
    return QStringLiteral("%1:%2").arg(m_address).arg(m_port);
}
