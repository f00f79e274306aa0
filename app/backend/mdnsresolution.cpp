/*
 * Resolves one host name through a resolver the server creates, collecting every address it
 * reports in a kAttemptMs window; a window that ends with addresses emits them once, and an empty
 * one starts a new attempt until the retries run out.
 */
#include "backend/mdnsresolution.h"

#include <QDebug>
#include <QTimer>

MdnsPendingComputer::MdnsPendingComputer(const std::weak_ptr<MdnsServer>& server, const QByteArray& hostName,
                                         quint16 port, int retries)
    : m_hostName(hostName), m_port(port), m_server(server), m_timer(new QTimer(this)), m_retriesLeft(retries)
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &MdnsPendingComputer::handleResolvedTimeout);
    resolve();
}

MdnsPendingComputer::~MdnsPendingComputer()
{
    cleanup();
}

void MdnsPendingComputer::cleanup()
{
    m_timer->stop();
    m_resolver.reset();
    m_serverInUse.reset();
}

void MdnsPendingComputer::resolve()
{
    // Destroying the previous resolver also drops its connection, so a late address from an
    // earlier attempt is not appended.
    cleanup();
    m_serverInUse = m_server.lock();
    // With no server or no resolver, no timer starts, so no timeout follows, resolvedHost is never
    // emitted and isResolving stays false.
    if (!m_serverInUse) {
        return;
    }
    m_resolver = m_serverInUse->createResolver(m_hostName);
    if (!m_resolver) {
        m_serverInUse.reset();
        return;
    }
    connect(m_resolver.get(), &MdnsResolver::resolved, this, &MdnsPendingComputer::handleResolvedAddress);
    m_timer->start(kAttemptMs);
}

void MdnsPendingComputer::handleResolvedAddress(const QHostAddress& address)
{
    qInfo().noquote() << "Resolved" << m_hostName << "to" << address.toString();
    m_addresses.append(address);
}

void MdnsPendingComputer::handleResolvedTimeout()
{
    if (!m_addresses.isEmpty()) {
        // The resolver keeps running until this object goes away.
        emit resolvedHost(this, m_addresses);
        return;
    }
    // The decrement comes after the test: with retries 1, the first timeout retries (1 < 1 is
    // false) and the second gives up (0 < 1), so retries N allows N+1 attempts.
    if (m_retriesLeft-- < 1) {
        qWarning().noquote() << "Giving up on resolving" << m_hostName << "after repeated failures";
        cleanup();
        return;
    }
    qInfo().noquote() << "Resolving" << m_hostName << "timed out. Retrying...";
    resolve();
}
