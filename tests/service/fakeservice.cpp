/*
 * Runs the scripted rental service as a child process and gives tests a blocking handle on it.
 * start() passes a request log and a token file inside the object's temporary directory, reads one
 * ready line and keeps its base_url, so restart() can ask for the same port and check that it got
 * it. script() and relayPins() go through control(), a JSON POST to the running service that is
 * waited for on a local event loop. requests() rereads the JSON-lines log from that directory on
 * every call, so its results reflect only what the process has written so far.
 */
#include "fakeservice.h"

#include "support/pythonfake.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <stdexcept>

namespace {

// Milliseconds waited for the ready line on start, for the process to stop, and for each control
// POST to finish.
constexpr int kStartLimitMs = 30000;
constexpr int kStopLimitMs = 5000;
constexpr int kControlLimitMs = 5000;

}

// isRaw stays false, so script() sends this reply's json field.
FakeService::Reply FakeService::json(int status, const QJsonValue& value, int delayMs)
{
    Reply reply;
    reply.status = status;
    reply.json = value;
    reply.delayMs = delayMs;
    return reply;
}

// isRaw makes script() send `text` under raw and ignore json.
FakeService::Reply FakeService::raw(int status, const QString& text, int delayMs)
{
    Reply reply;
    reply.status = status;
    reply.raw = text;
    reply.isRaw = true;
    reply.delayMs = delayMs;
    return reply;
}

FakeService::FakeService()
{
    // The log and token files handed to the process live in this directory, so nothing can start
    // without it.
    if (!m_dir.isValid()) {
        throw std::runtime_error("no temporary directory for the fake service");
    }
    // m_baseUrl is still empty here, so whatever address the first ready line reports is accepted.
    start({});
}

void FakeService::start(const QStringList& extraArguments)
{
    testfakes::startPythonFake(m_process, QStringLiteral("rental_service"),
                               QStringList {QStringLiteral("--log"), m_dir.filePath(QStringLiteral("requests.jsonl")),
                                            QStringLiteral("--tokens"), m_dir.filePath(QStringLiteral("tokens.json"))}
                                   + extraArguments);
    // Blocks up to kStartLimitMs for the first line the process writes; empty means nothing
    // arrived in time.
    const QByteArray line = testfakes::readFakeLine(m_process, kStartLimitMs);
    if (line.isEmpty()) {
        throw std::runtime_error("the fake service did not start");
    }
    // Text that does not parse gives an empty object and so an empty URL, which is refused below.
    const QString baseUrl = QJsonDocument::fromJson(line).object().value(QStringLiteral("base_url")).toString();
    if (baseUrl.isEmpty()) {
        throw std::runtime_error("the fake service's ready line is incomplete");
    }
    // Only a restart has a stored URL; a URL taken from baseUrl() before restart() must still
    // reach the service after it.
    if (!m_baseUrl.isEmpty() && baseUrl != m_baseUrl) {
        throw std::runtime_error("the fake service came back on another address");
    }
    m_baseUrl = baseUrl;
}

void FakeService::stop()
{
    testfakes::stopPythonFake(m_process, kStopLimitMs);
}

void FakeService::restart()
{
    stop();
    // The port comes from the stored URL: a base URL ending in :53000 restarts with --port 53000.
    start({QStringLiteral("--port"), QString::number(QUrl(m_baseUrl).port())});
}

FakeService::~FakeService()
{
    // The destructor body runs before any member is destroyed, so the process stops while its log
    // directory still exists.
    testfakes::stopPythonFake(m_process, kStopLimitMs);
}

void FakeService::script(const QString& method, const QString& path, const QList<Reply>& replies)
{
    // Each reply becomes {status, delay_ms} plus either raw or json, kept in the order given.
    QJsonArray list;
    for (const Reply& reply : replies) {
        QJsonObject entry {{QStringLiteral("status"), reply.status}, {QStringLiteral("delay_ms"), reply.delayMs}};
        if (reply.isRaw) {
            entry.insert(QStringLiteral("raw"), reply.raw);
        }
        else {
            entry.insert(QStringLiteral("json"), reply.json);
        }
        list.append(entry);
    }
    control(QStringLiteral("/_control/script"),
            QJsonObject {{QStringLiteral("method"), method}, {QStringLiteral("path"), path},
                         {QStringLiteral("replies"), list}});
}

void FakeService::relayPins(const QString& path, bool wrong)
{
    control(QStringLiteral("/_control/pin-relay"),
            QJsonObject {{QStringLiteral("path"), path}, {QStringLiteral("wrong"), wrong}});
}

void FakeService::control(const QString& path, const QJsonObject& order)
{
    // The manager and the reply live only for this one blocking exchange.
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(m_baseUrl + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = nam.post(request, QJsonDocument(order).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop ends on whichever comes first: the reply finishing or kControlLimitMs passing.
    QTimer::singleShot(kControlLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    // After a timeout the reply has not finished, so the order counts as not taken; an HTTP error
    // status fails through error().
    const bool confirmed = reply->isFinished() && reply->error() == QNetworkReply::NoError;
    delete reply;
    if (!confirmed) {
        throw std::runtime_error("the fake service did not take the order");
    }
}

QList<QJsonObject> FakeService::requests() const
{
    QList<QJsonObject> entries;
    QFile file(m_dir.filePath(QStringLiteral("requests.jsonl")));
    // No log file yet means no recorded requests, not an error.
    if (!file.open(QIODevice::ReadOnly)) {
        return entries;
    }
    while (!file.atEnd()) {
        // Blank lines such as a trailing newline are skipped; a line that does not parse becomes
        // an empty object.
        const QByteArray line = file.readLine().trimmed();
        if (!line.isEmpty()) {
            entries.append(QJsonDocument::fromJson(line).object());
        }
    }
    return entries;
}

// Rereads the whole log; method and path must match exactly, so "post" does not match "POST".
QList<QJsonObject> FakeService::requests(const QString& method, const QString& path) const
{
    QList<QJsonObject> matching;
    for (const QJsonObject& entry : requests()) {
        if (entry.value(QStringLiteral("method")).toString() == method &&
            entry.value(QStringLiteral("path")).toString() == path) {
            matching.append(entry);
        }
    }
    return matching;
}

bool FakeService::waitForRequests(int count, int timeoutMs) const
{
    // Compares the total recorded so far with count, not the requests made after the call; the
    // event loop keeps running while it polls.
    return QTest::qWaitFor([this, count] { return requests().size() >= count; }, timeoutMs);
}
