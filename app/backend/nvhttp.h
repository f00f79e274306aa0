#pragma once

#include "backend/nvaddress.h"
#include "backend/nvapp.h"
#include "backend/nvcomputer.h"
#include "core/corerecords.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <exception>
#include <memory>

class QNetworkAccessManager;
class RequestCancel;
class QNetworkReply;

// What a failed HTTPS request says about the pairing with the host.
enum class HostRefusal {
    None,
    // The responder's certificate is not the pinned one: whoever answered,
    // it is not the paired host.
    NotThePinnedHost,
    // The host with the pinned certificate refused this client's
    // certificate with a 401 of its own.
    ClientCertificate,
};

// A host request that failed, either way below: what the log keeps and what
// the user reads.
class HostRequestException : public std::exception {
public:
    // "<message> (Error <code>)": the technical text, for the log.
    virtual QString messageWithCode() const = 0;
    // What a user reads: a Korean sentence on what went wrong and what to
    // do; the technical text stays in the log.
    virtual QString userMessage() const = 0;
};

// The user's sentence for a host name or address that names no PC (no
// such name, or not an address at all).
QString unknownHostMessage();

// Where the user of this process pairs with a PC again, as the sentence of a
// failed secure channel says: the launcher's start button (the launcher and
// its stream child; the default) or the command line's "kivo pair". Set
// once at start-up, before any host request.
enum class PairAgainWay { StartButton, PairCommand };
void setPairAgainWay(PairAgainWay way);

// The host answered with an error status, or the TLS handshake failed
// (401 "Server certificate mismatch").
class GfeHttpResponseException : public HostRequestException {
public:
    GfeHttpResponseException(int statusCode, const QString& message, HostRefusal refusal = HostRefusal::None);

    const char* what() const noexcept override { return m_statusMessage.constData(); }
    int getStatusCode() const { return m_statusCode; }
    QString getStatusMessage() const { return QString::fromUtf8(m_statusMessage); }
    HostRefusal refusal() const { return m_refusal; }
    QString messageWithCode() const override;
    // The host's own message stays in the log.
    QString userMessage() const override;

private:
    int m_statusCode;
    QByteArray m_statusMessage;
    HostRefusal m_refusal;
};

// The request itself failed. The error is a QNetworkReply::NetworkError,
// except 4 (the time-out ran out) and 5 (the application is shutting down).
// `overTls` marks a failure of the TLS channel itself (an alert of the host,
// a broken handshake); `httpStatus` is the host's HTTP status, 0 if none.
class QtNetworkReplyException : public HostRequestException {
public:
    QtNetworkReplyException(int error, const QString& errorText, bool overTls = false, int httpStatus = 0);

    const char* what() const noexcept override { return m_errorString.constData(); }
    int getError() const { return m_error; }
    QString getErrorText() const { return QString::fromUtf8(m_errorString); }
    bool overTls() const { return m_overTls; }
    int httpStatus() const { return m_httpStatus; }
    // "<error text> (Error <code>)".
    QString messageWithCode() const override;
    // The cause: PC unreachable, no answer, secure connection refused, an
    // HTTP error of the host.
    QString userMessage() const override;

private:
    int m_error;
    QByteArray m_errorString;
    bool m_overTls;
    int m_httpStatus;
};

// Whether `e` is the request's own failure (a network error), not the host's
// error answer.
inline bool isNetworkFailure(const HostRequestException& e)
{
    return dynamic_cast<const QtNetworkReplyException*>(&e) != nullptr;
}

enum class RequestLogging {
    Silent = 0,  // nothing
    Errors = 1,  // time-outs and failures as warnings
    Verbose = 2, // also every request's URL
};

// The GameStream HTTP(S) client of one host. Every request blocks the calling
// thread in a local event loop until the reply, its time-out, the
// application's shutdown or the cancel set with setCancel, and fails with one
// of the two exceptions above.
// HTTPS requests present the client identity and accept only the pinned host
// certificate. One object is used by the thread that created it.
class NvHTTP : public QObject {
    Q_OBJECT

public:
    explicit NvHTTP(NvComputer* computer);
    NvHTTP(const NvEndpoint& address, quint16 httpsPort, const QSslCertificate& serverCert);
    ~NvHTTP() override;

    NvEndpoint address() const { return m_address; }
    quint16 httpPort() const { return quint16(m_baseUrlHttp.port()); }
    quint16 httpsPort() const { return quint16(qMax(0, m_baseUrlHttps.port())); }
    QUrl httpBaseUrl() const { return m_baseUrlHttp; }
    QUrl httpsBaseUrl() const { return m_baseUrlHttps; }
    QSslCertificate pinnedCertificate() const { return m_serverCert; }

    void setAddress(const NvEndpoint& address);
    void setPinnedCertificate(const QSslCertificate& serverCert);
    // Once `cancel` is raised, the request that waits is aborted and no
    // further request is sent: each fails with QtNetworkReplyException
    // OperationCanceledError ("Request cancelled").
    void setCancel(std::shared_ptr<RequestCancel> cancel);
    const std::shared_ptr<RequestCancel>& cancel() const { return m_cancel; }

    // The serverinfo XML, over HTTPS when a certificate is pinned and the
    // HTTPS port is known, else over HTTP.
    QString queryServerInfo(RequestLogging logLevel, bool fastFail = false);
    // After a pinned HTTPS request failed in its handshake or lost its
    // connection: whether the host with the pinned certificate refuses this
    // client's certificate, asked over a TLS connection of its own (see
    // peerRefusesClientCertificate). Blocks up to the usual time-out.
    bool refusesClientCertificate();
    QList<NvApp> queryAppList();
    // The app's box art; a null image when the reply is not an image.
    // Throws for a reply beyond kMaxAppAssetBytes.
    QImage downloadAppAsset(int appId);
    // Decodes box-art bytes as the host sent them; null when they are not a
    // readable image, exceed kMaxAppAssetBytes or claim a huge picture.
    static QImage decodeAppAsset(const QByteArray& body);
    static constexpr qint64 kMaxAppAssetBytes = 16 * 1024 * 1024;
    // Quits the running app; throws 599 when the host still runs it.
    void cancelRunningApp();
    // Sends "launch" or "resume" (`verb`) with the stream the session will
    // ask the core for; sets its width and height to the one stream size,
    // 1920x1080. Returns the RTSP session URL in `rtspSessionUrl`.
    void launchOrResumeApp(const QString& verb, bool isNvidiaSoftware, int appId, STREAM_SETTINGS& config,
                           bool sops, bool localAudio, int gamepadMask, bool persistGamepads,
                           QString& rtspSessionUrl);
    QString getSshInfo();
    QString getUsbIpDeviceList();

    // The longest replies read: XML replies, and the app assets (box art).
    static constexpr qint64 kMaxXmlReplyBytes = 4 << 20;
    static constexpr qint64 kMaxAssetReplyBytes = kMaxAppAssetBytes;

    // The finished reply of one GET request to `baseUrl` + "/" + `command`;
    // the caller reads and deletes it. A `timeoutMs` of 0 waits without limit.
    // A reply longer than `maxReplyBytes` is aborted as soon as that shows
    // and fails the request (QNetworkReply::UnknownContentError).
    QNetworkReply* sendHostRequest(const QUrl& baseUrl, const QString& command, const QString& arguments,
                                   int timeoutMs, RequestLogging logLevel, qint64 maxReplyBytes = kMaxXmlReplyBytes);
    QString sendHostRequestForText(const QUrl& baseUrl, const QString& command, const QString& arguments,
                                   int timeoutMs, RequestLogging logLevel);

    // Returns when the reply's root status is 200, else throws.
    static void throwOnErrorStatus(const QString& xml);
    // Text of the first element named `tagName`, null when there is none.
    static QString xmlElementText(const QString& xml, const QString& tagName);
    static QByteArray xmlElementHexBytes(const QString& xml, const QString& tagName);
    // "7.1.431.-1" -> 7, 1, 431, -1; parts that are not numbers give 0.
    static QList<int> splitDottedVersion(const QString& version);
    static int runningGameIdFromXml(const QString& serverInfo);
    static QList<HostDisplayMode> displayModesFromXml(const QString& serverInfo);
    // The apps of an applist reply, in reply order; empty when an app before
    // the last lacks an id or a name.
    static QList<NvApp> appListFromXml(const QString& appList);

private slots:
    void acceptPinnedCertErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    void initialize(const NvEndpoint& address, quint16 httpsPort, const QSslCertificate& serverCert);
    QString queryServerInfoOnce(RequestLogging logLevel, bool fastFail);

    QUrl m_baseUrlHttp;
    QUrl m_baseUrlHttps;
    NvEndpoint m_address;
    QSslCertificate m_serverCert;
    QNetworkAccessManager* m_nam;
    std::shared_ptr<RequestCancel> m_cancel;
};
