/*
 * Runs a scripted Python WebSocket push peer as a child process for tests, and reads back over
 * HTTP what it recorded. RawPushPeer writes the scripts to a JSON file in its temporary directory
 * and starts the fake. It takes its base URL from the first JSON line the fake prints. Each later
 * call to connections() or transports() fetches the /_control/log object afresh through
 * controlRequest. transportsOf groups the logged frames by connection index, and eventNameOf and
 * diagnosticsIn parse text frames that carry the "42/kivo-client," prefix.
 */
#include "pushpeers.h"

#include "support/pythonfake.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <stdexcept>

namespace {

// The fake gets 30 s to print its ready line, and each control request gets 5 s.
constexpr int kStartLimitMs = 30000;
constexpr int kControlLimitMs = 5000;

}

QJsonObject controlRequest(const QString& method, const QString& url, const QJsonObject& body)
{
    // A fresh manager is made for each call, and the nested event loop below blocks the caller
    // until the reply finishes or the timer fires.
    QNetworkAccessManager nam;
    QNetworkRequest request {QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Any method other than "GET" is sent as a POST with the body as compact JSON; for GET the
    // body is ignored.
    QNetworkReply* reply = method == QLatin1String("GET")
                               ? nam.get(request)
                               : nam.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop quits on whichever comes first, the finished signal or the timeout; after a timeout
    // the reply is still unfinished, so the check below yields an empty object.
    QTimer::singleShot(kControlLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    QJsonObject result;
    // A body that is not JSON, or not a JSON object, also gives an empty object, so callers
    // reading its fields get 0, empty strings or empty arrays.
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError) {
        result = QJsonDocument::fromJson(reply->readAll()).object();
    }
    delete reply;
    return result;
}

QList<RecordedTransport> transportsOf(const QJsonArray& frames)
{
    QList<RecordedTransport> transports;
    for (const QJsonValue& value : frames) {
        const QJsonObject frame = value.toObject();
        const int conn = frame.value(QStringLiteral("conn")).toInt();
        // Grows the list until conn is a valid index; for example, a first frame with conn 2
        // creates three entries, the first two empty, and a frame without "conn" goes to index 0.
        while (transports.size() <= conn) {
            transports.append(RecordedTransport());
        }
        if (frame.contains(QStringLiteral("text"))) {
            transports[conn].texts.append(frame.value(QStringLiteral("text")).toString());
        }
        else {
            // Any frame without "text" is taken as the close record; a missing "close" leaves -1,
            // which matches a transport that was never closed.
            transports[conn].closeCode = frame.value(QStringLiteral("close")).toInt(-1);
            transports[conn].closeReason = frame.value(QStringLiteral("reason")).toString();
        }
    }
    return transports;
}

QString eventNameOf(const QString& frame)
{
    const QString prefix = QStringLiteral("42/kivo-client,");
    if (!frame.startsWith(prefix)) {
        return QString();
    }
    // For example, 42/kivo-client,["kivo:diagnostic",{...}] yields "kivo:diagnostic"; a payload
    // that is not a JSON array, or an empty array, yields an empty name.
    const QJsonArray array = QJsonDocument::fromJson(frame.mid(prefix.size()).toUtf8()).array();
    return array.isEmpty() ? QString() : array.at(0).toString();
}

QList<QJsonObject> diagnosticsIn(const QStringList& frames)
{
    QList<QJsonObject> events;
    for (const QString& frame : frames) {
        if (eventNameOf(frame) == QLatin1String("kivo:diagnostic")) {
            const QJsonArray array =
                QJsonDocument::fromJson(frame.mid(QStringLiteral("42/kivo-client,").size()).toUtf8()).array();
            // The second array element is the event payload; if it is absent or not an object, an
            // empty object is appended.
            events.append(array.at(1).toObject());
        }
    }
    return events;
}

RawPushPeer::RawPushPeer(const QJsonArray& scripts)
{
    if (!m_dir.isValid()) {
        throw std::runtime_error("no temporary directory for the push peer");
    }
    const QString scriptPath = m_dir.filePath(QStringLiteral("script.json"));
    QFile file(scriptPath);
    // A failed open or write throws before the process is started, so no fake is launched.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(scripts).toJson()) < 0) {
        throw std::runtime_error("cannot write the push peer's script");
    }
    file.close();
    testfakes::startPythonFake(m_process, QStringLiteral("push_raw"), {QStringLiteral("--script"), scriptPath});
    // The fake's first line must be a JSON object holding "base_url"; an empty result is treated
    // as a failed start.
    const QByteArray line = testfakes::readFakeLine(m_process, kStartLimitMs);
    if (line.isEmpty()) {
        throw std::runtime_error("the push peer did not start");
    }
    m_baseUrl = QJsonDocument::fromJson(line).object().value(QStringLiteral("base_url")).toString();
    if (m_baseUrl.isEmpty()) {
        throw std::runtime_error("the push peer's ready line is incomplete");
    }
}

RawPushPeer::~RawPushPeer()
{
    testfakes::stopPythonFake(m_process);
}

int RawPushPeer::connections() const
{
    // A failed or timed-out request reads as 0 connections rather than raising an error.
    return controlRequest(QStringLiteral("GET"), m_baseUrl + QStringLiteral("/_control/log"))
        .value(QStringLiteral("connections"))
        .toInt();
}

QList<RecordedTransport> RawPushPeer::transports() const
{
    // Each call refetches the whole log, so the result shows the frames recorded up to that
    // request.
    return transportsOf(controlRequest(QStringLiteral("GET"), m_baseUrl + QStringLiteral("/_control/log"))
                            .value(QStringLiteral("frames"))
                            .toArray());
}
