#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <memory>

class QTimer;

// One running lookup of an mDNS host name: emits `resolved` once per address
// it finds, until it is deleted. Lives on the thread that created it.
class MdnsResolver : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void resolved(const QHostAddress& address);
};

// The mDNS responder that lookups go through. No mDNS library is linked in
// this build and nothing starts discovery; the interface lets a resolution be
// driven by whatever responder is handed in (a test double in the tests).
class MdnsServer {
public:
    virtual ~MdnsServer() = default;
    // A new lookup of `hostName`, owned by the caller.
    virtual std::unique_ptr<MdnsResolver> createResolver(const QByteArray& hostName) = 0;
};

// Resolves one announced mDNS host name to addresses, retrying after each
// 2000 ms attempt that found nothing, and reports what it found once. Runs on
// its creator's thread.
class MdnsPendingComputer : public QObject {
    Q_OBJECT

public:
    static constexpr int kAttemptMs = 2000;

    // Holds the server only while an attempt runs; starts the first attempt.
    MdnsPendingComputer(const std::weak_ptr<MdnsServer>& server, const QByteArray& hostName, quint16 port,
                        int retries);
    ~MdnsPendingComputer() override;

    QByteArray hostName() const { return m_hostName; }
    quint16 port() const { return m_port; }
    // Whether an attempt (resolver and timer) is running.
    bool isResolving() const { return m_resolver != nullptr; }

signals:
    void resolvedHost(MdnsPendingComputer* computer, const QList<QHostAddress>& addresses);

private slots:
    void handleResolvedTimeout();
    void handleResolvedAddress(const QHostAddress& address);

private:
    void resolve();
    void cleanup();

    QByteArray m_hostName;
    quint16 m_port;
    std::weak_ptr<MdnsServer> m_server;
    std::shared_ptr<MdnsServer> m_serverInUse;
    std::unique_ptr<MdnsResolver> m_resolver;
    QTimer* m_timer;
    QList<QHostAddress> m_addresses;
    int m_retriesLeft;
};
