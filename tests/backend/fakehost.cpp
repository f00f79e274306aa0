/*
 * Runs the Python fake GameStream host as a child process and follows it through a temporary
 * directory and its standard streams. The constructor can write this client's certificate there as
 * already paired, starts the fake with a request log in that directory, and parses the single JSON
 * ready line it prints for ports, certificate and uniqueid. Each log reader parses the whole JSONL
 * log again on every call, and waitForEvents sleeps on inotify between reads. restart() sends a
 * command line on stdin, waits for its "done" event, and keeps the old certificate so the
 * destructor can drop a pin of any certificate the fake showed.
 */
#include "fakehost.h"

#include "backend/clientidentity.h"
#include "backend/nvhttp.h"
#include "backend/pinnedcertificates.h"
#include "support/pythonfake.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>

#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// The start limit also bounds each wait for a restart; the stop limit also bounds flushing a
// command to stdin.
constexpr int kStartLimitMs = 30000;
constexpr int kStopLimitMs = 5000;

}

FakeHost::FakeHost(const QStringList& options, bool clientPaired)
{
    // The log and the paired-client certificate both live in this directory, so without it nothing
    // can start.
    if (!m_dir.isValid()) {
        throw std::runtime_error("no temporary directory for the fake host");
    }
    // --log comes first and caller options last, after any paired-client option.
    QStringList arguments = {QStringLiteral("--log"), m_dir.filePath(QStringLiteral("requests.jsonl"))};
    if (clientPaired) {
        const QString path = m_dir.filePath(QStringLiteral("paired-client.pem"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(ClientIdentity::get().pemCertificate()) < 0) {
            throw std::runtime_error("cannot write the paired client certificate");
        }
        arguments << QStringLiteral("--paired-client-cert") << path;
    }
    arguments += options;

    testfakes::startPythonFake(m_process, QStringLiteral("gamestream_host"), arguments);
    // An empty line means the fake neither printed a ready line nor did so within the limit.
    const QByteArray line = testfakes::readFakeLine(m_process, kStartLimitMs);
    if (line.isEmpty()) {
        throw std::runtime_error("the fake host did not start");
    }
    const QJsonObject ready = QJsonDocument::fromJson(line).object();
    // A missing key reads as 0, which the check below rejects.
    m_httpPort = quint16(ready.value(QStringLiteral("http_port")).toInt());
    m_httpsPort = quint16(ready.value(QStringLiteral("https_port")).toInt());
    m_certificate = QSslCertificate(ready.value(QStringLiteral("server_cert")).toString().toLatin1(), QSsl::Pem);
    m_uniqueId = ready.value(QStringLiteral("uniqueid")).toString();
    if (m_httpPort == 0 || m_httpsPort == 0 || m_certificate.isNull() || m_uniqueId.isEmpty()) {
        throw std::runtime_error("the fake host's ready line is incomplete");
    }
}

FakeHost::~FakeHost()
{
    testfakes::stopPythonFake(m_process, kStopLimitMs);
    // Only a pin of a certificate this host showed: one a test put there on
    // purpose stays.
    const QSslCertificate pinned = PinnedCertificates::load(m_uniqueId);
    // Uses the uniqueid from start-up, and drops the pin only if it matches the current or a
    // pre-restart certificate, so a pin a test stored on purpose stays.
    if (pinned == m_certificate || m_earlierCertificates.contains(pinned)) {
        PinnedCertificates::forget(m_uniqueId);
    }
}

QList<QJsonObject> FakeHost::requests() const
{
    QList<QJsonObject> entries;
    QFile file(m_dir.filePath(QStringLiteral("requests.jsonl")));
    // No log yet means no requests, not an error.
    if (!file.open(QIODevice::ReadOnly)) {
        return entries;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (!line.isEmpty()) {
            // Blank lines are skipped; a line that is not valid JSON becomes an empty object.
            entries.append(QJsonDocument::fromJson(line).object());
        }
    }
    return entries;
}

QList<QJsonObject> FakeHost::requests(const QString& command) const
{
    QList<QJsonObject> matching;
    for (const QJsonObject& entry : requests()) {
        if (entry.value(QStringLiteral("command")).toString() == command) {
            matching.append(entry);
        }
    }
    return matching;
}

bool FakeHost::waitForEvent(const QString& event, int timeoutMs) const
{
    return waitForEvents(event, 1, timeoutMs);
}

QList<QJsonObject> FakeHost::events(const QString& event) const
{
    QList<QJsonObject> matching;
    for (const QJsonObject& entry : requests()) {
        if (entry.value(QStringLiteral("event")).toString() == event) {
            matching.append(entry);
        }
    }
    return matching;
}

bool FakeHost::command(const QJsonObject& command)
{
    // Compact JSON plus a newline, so each command is exactly one line for the fake to read.
    const QByteArray line = QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n';
    if (m_process.write(line) != line.size()) {
        return false;
    }
    // A short write fails at once; otherwise success means the bytes were flushed within the limit
    // or none are left pending.
    return m_process.waitForBytesWritten(kStopLimitMs) || m_process.bytesToWrite() == 0;
}

bool FakeHost::restart()
{
    const auto restarts = [this] {
        QList<QJsonObject> done;
        for (const QJsonObject& entry : events(QStringLiteral("done"))) {
            if (entry.value(QStringLiteral("op")).toString() == QLatin1String("restart")) {
                done.append(entry);
            }
        }
        return done;
    };
    // Restarts logged earlier are counted first, so their "done" entries cannot end this wait.
    const qsizetype before = restarts().size();
    if (!command(QJsonObject {{QStringLiteral("op"), QStringLiteral("restart")}})) {
        return false;
    }
    // Each wait ends with one more "done" of any command, at most the
    // start-up limit apart.
    int seen = int(events(QStringLiteral("done")).size());
    while (restarts().size() == before) {
        if (!waitForEvents(QStringLiteral("done"), ++seen, kStartLimitMs)) {
            return false;
        }
    }
    const QSslCertificate certificate(
        restarts().last().value(QStringLiteral("server_cert")).toString().toLatin1(), QSsl::Pem);
    // A restart whose done entry carries no readable certificate counts as failed, and the old
    // certificate stays current.
    if (certificate.isNull()) {
        return false;
    }
    // Kept so the destructor still recognises a pin of the certificate shown before the restart.
    m_earlierCertificates.append(m_certificate);
    m_certificate = certificate;
    return true;
}

bool FakeHost::waitForEvents(const QString& event, int count, int timeoutMs) const
{
    const auto logged = [this, &event, count] { return events(event).size() >= count; };
    // Woken by every write to the log folder.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) {
        return logged();
    }
    // The directory is watched rather than the log file, so the log's creation also wakes the
    // wait.
    inotify_add_watch(watch, QFile::encodeName(m_dir.path()).constData(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    QElapsedTimer clock;
    clock.start();
    bool found = logged();
    while (!found && clock.elapsed() < timeoutMs) {
        struct pollfd pfd { watch, POLLIN, 0 };
        // Polls for the time remaining; on wake it drains every pending event (the descriptor is
        // non-blocking), and after either a wake or a timeout it checks the log again.
        if (poll(&pfd, 1, int(timeoutMs - clock.elapsed())) > 0) {
            char drain[4096];
            while (read(watch, drain, sizeof(drain)) > 0) {
            }
        }
        found = logged();
    }
    close(watch);
    return found;
}

std::string httpsWithPin(const NvEndpoint& address, quint16 httpsPort, const QSslCertificate& pin)
{
    try {
        NvHTTP http(address, httpsPort, pin);
        http.queryServerInfo(RequestLogging::Silent);
        return std::to_string(http.queryAppList().size()) + " apps";
    }
    catch (const GfeHttpResponseException& e) {
        // A refusal by another certificate maps to fixed text; every other failure returns its
        // message with its code.
        return e.refusal() == HostRefusal::NotThePinnedHost ? "not the pinned host"
                                                             : e.messageWithCode().toStdString();
    }
    catch (const HostRequestException& e) {
        return e.messageWithCode().toStdString();
    }
}
