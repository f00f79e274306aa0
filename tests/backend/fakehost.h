#pragma once

#include "backend/nvaddress.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

// The fake GameStream host (tests/fakes/gamestream_host) in a child process on
// ephemeral loopback ports, with its request log.
//
// Every fake makes a new certificate, while fakes share their uniqueid unless
// told another: a certificate this process pinned for a fake's uniqueid is
// dropped when that fake ends (any it showed, restarted or not), so a later
// fake of the same uniqueid in the same process is not refused as a PC that
// shows another certificate.
class FakeHost {
public:
    // Starts the host with extra command-line options and waits (bounded)
    // until it is listening; with `clientPaired` the host treats this
    // process's client identity as paired already. Throws std::runtime_error
    // when the host does not start.
    explicit FakeHost(const QStringList& options = {}, bool clientPaired = false);
    ~FakeHost();

    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    quint16 httpPort() const { return m_httpPort; }
    quint16 httpsPort() const { return m_httpsPort; }
    NvEndpoint endpoint() const { return NvEndpoint(QStringLiteral("127.0.0.1"), m_httpPort); }
    // The host's own certificate (the one pairing hands out).
    QSslCertificate certificate() const { return m_certificate; }

    // Every logged request, in arrival order; with a command, only those.
    QList<QJsonObject> requests() const;
    QList<QJsonObject> requests(const QString& command) const;

    // Waits (at most `timeoutMs`) until the log holds an entry whose "event" is
    // `event`: the host may log after the client has already seen the outcome.
    bool waitForEvent(const QString& event, int timeoutMs = 10000) const;
    // The logged entries whose "event" is `event`, in order.
    QList<QJsonObject> events(const QString& event) const;
    // Waits (bounded) until at least `count` entries of `event` are logged.
    bool waitForEvents(const QString& event, int count, int timeoutMs = 10000) const;

    // A command on the host's standard input (one JSON line, see
    // __main__.py; with "--stream" also stream.py's); the host logs a "done"
    // event with the command's "op" once it carried it out.
    bool command(const QJsonObject& command);
    // The host program starts again at the same address with the same
    // uniqueid: a new certificate, no client paired. Waits (bounded) until
    // the host has restarted; certificate() is the new one from then on.
    // False when it did not restart.
    bool restart();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_httpPort = 0;
    quint16 m_httpsPort = 0;
    QSslCertificate m_certificate;
    // The certificates the host showed before its restarts.
    QList<QSslCertificate> m_earlierCertificates;
    // The uniqueid the host answered with when it started.
    QString m_uniqueId;
};

// How serverinfo and the app list, asked over HTTPS with `pin` pinned at
// `address`, end: "<N> apps", "not the pinned host" (another certificate
// answered), or another failure's technical text.
std::string httpsWithPin(const NvEndpoint& address, quint16 httpsPort, const QSslCertificate& pin);
