#include "backend/nvhttp.h"

#include "backend/clientidentity.h"
#include "backend/requestcancel.h"
#include "backend/tlsrefusalprobe.h"
#include "core/lifecycle.h"
#include "service/networkmanager.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QImageReader>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QReadLocker>
#include <QTextStream>
#include <QTimer>
#include <QUuid>
#include <QXmlStreamReader>
#include <QtEndian>

#include <atomic>

namespace {

constexpr char kClientId[] = "745642566WKEXME";
constexpr quint16 kDefaultHttpsPort = 47984;
constexpr int kFastServerInfoTimeoutMs = 2000;
constexpr int kRequestTimeoutMs = 5000;
constexpr int kLaunchTimeoutMs = 120000;
// Box art is a few hundred kilobytes; anything far beyond is not box art.
constexpr int kMaxAppAssetDecodedMiB = 64;
// Formats with 10-bit colour in a video format mask.
constexpr int kTenBitFormats = 0xAA00;

std::atomic<PairAgainWay> g_pairAgainWay {PairAgainWay::StartButton};

// The user's sentence for a TLS channel that failed: the host refused this
// client's certificate (its pairing is gone) or showed one that is not the
// pinned one. A renter cannot pair by hand in the launcher, where the start
// button pairs again; the command line pairs with "kivo pair".
QString secureChannelMessage()
{
    const QString cause =
        QStringLiteral("PC와 보안 연결을 맺지 못했습니다. 인증서가 맞지 않거나 페어링이 해제되었습니다. ");
    if (g_pairAgainWay.load() == PairAgainWay::PairCommand) {
        return cause + QStringLiteral("kivo pair 명령으로 PC와 다시 페어링해주세요.");
    }
    return cause + QStringLiteral("시작하기를 누르면 PC와 다시 페어링합니다.");
}

}

void setPairAgainWay(PairAgainWay way)
{
    g_pairAgainWay.store(way);
}

QString unknownHostMessage()
{
    return QStringLiteral("PC의 이름이나 주소를 찾지 못했습니다. 입력한 이름이나 주소를 확인해주세요.");
}

namespace {

QString errorName(QNetworkReply::NetworkError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

// The checks made on a reply while it runs. A failed check aborts the reply.
//
// The reply's signals reach these slots through connections made by name, as
// does its `finished` to the waiting loop. Qt's network thread ends its side
// of a request on its own schedule and, doing so, may free connections that
// the reply has let go of. A typed connection owns a slot object allocated in
// this file, which would then be freed on that thread, ordered only by Qt's
// internal locks that the thread checker of our test builds cannot see. A
// connection by name owns nothing of ours.
class ReplyChecks : public QObject {
    Q_OBJECT
public:
    ReplyChecks(QNetworkReply* reply, const QSslCertificate& pinned, qint64 maxBytes)
        : m_reply(reply), m_pinned(pinned), m_maxBytes(maxBytes)
    {
    }

    // Checked before any request byte is sent. The certificate errors show
    // the peer's certificate also when the handshake fails later on.
    void watchPeer()
    {
        connect(m_reply, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(notePeer(QList<QSslError>)));
        connect(m_reply, SIGNAL(encrypted()), this, SLOT(checkPeer()));
    }
    // A reply that announces or delivers more than the limit is dropped as it
    // arrives, before it fills the memory.
    void watchSize()
    {
        connect(m_reply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(checkSize(qint64, qint64)));
    }
    void stop() { m_reply->disconnect(this); }

    bool peerNotPinned() const { return m_peerNotPinned; }
    bool tooLarge() const { return m_tooLarge; }

private slots:
    void checkPeer()
    {
        if (m_pinned.isNull() || m_reply->sslConfiguration().peerCertificate() != m_pinned) {
            m_peerNotPinned = true;
            m_reply->abort();
        }
    }

    void notePeer(const QList<QSslError>& errors)
    {
        bool pinned = !m_pinned.isNull() && !errors.isEmpty();
        for (const QSslError& error : errors) {
            pinned = pinned && error.certificate() == m_pinned;
        }
        if (!pinned) {
            m_peerNotPinned = true;
        }
    }

    void checkSize(qint64 received, qint64 total)
    {
        if (!m_tooLarge && (received > m_maxBytes || total > m_maxBytes)) {
            m_tooLarge = true;
            m_reply->abort();
        }
    }

private:
    QNetworkReply* m_reply;
    const QSslCertificate m_pinned;
    const qint64 m_maxBytes;
    bool m_peerNotPinned = false;
    bool m_tooLarge = false;
};

}

GfeHttpResponseException::GfeHttpResponseException(int statusCode, const QString& message, HostRefusal refusal)
    : m_statusCode(statusCode), m_statusMessage(message.toUtf8()), m_refusal(refusal)
{
}

QString GfeHttpResponseException::messageWithCode() const
{
    return QStringLiteral("%1 (Error %2)").arg(getStatusMessage()).arg(m_statusCode);
}

QString GfeHttpResponseException::userMessage() const
{
    // A handshake that failed, or a certificate that is not the pinned one.
    if (m_refusal != HostRefusal::None || m_statusMessage == "Server certificate mismatch") {
        return secureChannelMessage();
    }
    // Our own translated text (missing audio device).
    if (m_statusCode == 418) {
        return getStatusMessage();
    }
    return QStringLiteral("PC가 요청을 처리하지 못했습니다(오류 %1). 잠시 후 다시 시도해주세요.").arg(m_statusCode);
}

QtNetworkReplyException::QtNetworkReplyException(int error, const QString& errorText, bool overTls, int httpStatus)
    : m_error(error), m_errorString(errorText.toUtf8()), m_overTls(overTls), m_httpStatus(httpStatus)
{
}

QString QtNetworkReplyException::messageWithCode() const
{
    return QStringLiteral("%1 (Error %2)").arg(getErrorText()).arg(m_error);
}

QString QtNetworkReplyException::userMessage() const
{
    if (m_overTls) {
        return secureChannelMessage();
    }
    if (m_httpStatus >= 400) {
        return QStringLiteral("PC가 요청을 처리하지 못했습니다(HTTP %1). 잠시 후 다시 시도해주세요.").arg(m_httpStatus);
    }
    switch (m_error) {
    case QNetworkReply::HostNotFoundError:
        return unknownHostMessage();
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return QStringLiteral("PC에 연결할 수 없습니다. PC가 켜져 있고 네트워크에 연결되어 있는지 확인해주세요.");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("PC가 응답하지 않습니다. PC와 네트워크 상태를 확인한 뒤 다시 시도해주세요.");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("프로그램이 종료되는 중이라 요청을 마치지 못했습니다.");
    default:
        return QStringLiteral("PC와 통신하지 못했습니다(오류 %1). 잠시 후 다시 시도해주세요.").arg(m_error);
    }
}

NvHTTP::NvHTTP(NvComputer* computer)
{
    NvEndpoint address;
    quint16 httpsPort = 0;
    QSslCertificate serverCert;
    {
        QReadLocker locker(&computer->lock);
        address = computer->activeAddress;
        httpsPort = computer->activeHttpsPort;
        serverCert = computer->serverCertificate;
    }
    initialize(address, httpsPort, serverCert);
}

NvHTTP::NvHTTP(const NvEndpoint& address, quint16 httpsPort, const QSslCertificate& serverCert)
{
    initialize(address, httpsPort, serverCert);
}

NvHTTP::~NvHTTP()
{
    delete m_nam;
}

void NvHTTP::initialize(const NvEndpoint& address, quint16 httpsPort, const QSslCertificate& serverCert)
{
    m_serverCert = serverCert;
    m_baseUrlHttp.setScheme(QStringLiteral("http"));
    m_baseUrlHttps.setScheme(QStringLiteral("https"));
    setAddress(address);
    m_baseUrlHttps.setPort(httpsPort);

    m_nam = new QNetworkAccessManager();
    m_nam->setProxy(QNetworkProxy::NoProxy);
    connect(m_nam, &QNetworkAccessManager::sslErrors, this, &NvHTTP::acceptPinnedCertErrors);
}

void NvHTTP::setAddress(const NvEndpoint& address)
{
    m_address = address;
    m_baseUrlHttp.setHost(address.address(), QUrl::DecodedMode);
    m_baseUrlHttps.setHost(address.address(), QUrl::DecodedMode);
    m_baseUrlHttp.setPort(address.port());
}

void NvHTTP::setPinnedCertificate(const QSslCertificate& serverCert)
{
    m_serverCert = serverCert;
}

void NvHTTP::setCancel(std::shared_ptr<RequestCancel> cancel)
{
    m_cancel = std::move(cancel);
}

void NvHTTP::acceptPinnedCertErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    if (m_serverCert.isNull()) {
        return;
    }
    for (const QSslError& error : errors) {
        if (error.certificate() != m_serverCert) {
            return;
        }
    }
    reply->ignoreSslErrors(errors);
}

QNetworkReply* NvHTTP::sendHostRequest(const QUrl& baseUrl, const QString& command, const QString& arguments,
                                       int timeoutMs, RequestLogging logLevel, qint64 maxReplyBytes)
{
    QUrl url(baseUrl);
    url.setPath(QLatin1Char('/') + command);
    QString query = QStringLiteral("uniqueid=%1&uuid=%2")
                        .arg(QLatin1String(kClientId), QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex()));
    if (!arguments.isEmpty()) {
        query += QLatin1Char('&') + arguments;
    }
    url.setQuery(query, QUrl::TolerantMode);

    QNetworkRequest request(url);
    const bool secure = url.scheme() == QLatin1String("https");

    // The service token goes only to a host whose certificate is pinned, over
    // TLS; plain HTTP would hand it to anyone on the path.
    const QString token = NetworkManager::s_jwt.get();
    if (token.isEmpty()) {
        qInfo().noquote() << "JWT Doesnot Exist:" << url.toString();
    }
    else if (secure && !m_serverCert.isNull()) {
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    }

    // Only the pinned certificate can be trusted: no system authority may
    // vouch for some other certificate of the host's address.
    QSslConfiguration tls = ClientIdentity::get().tlsConfiguration();
    tls.setCaCertificates(m_serverCert.isNull() ? QList<QSslCertificate>() : QList<QSslCertificate> {m_serverCert});
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);

    QEventLoop loop;
    // Attached before the request goes out: a cancel raised from now on ends
    // the wait, one raised before sends nothing.
    if (m_cancel != nullptr && !m_cancel->attach(&loop)) {
        throw QtNetworkReplyException(QNetworkReply::OperationCanceledError, QStringLiteral("Request cancelled"));
    }
    const struct CancelDetach {
        RequestCancel* cancel;
        QEventLoop* loop;
        ~CancelDetach()
        {
            if (cancel != nullptr) {
                cancel->detach(loop);
            }
        }
    } cancelDetach{m_cancel.get(), &loop};

    QNetworkReply* reply = m_nam->get(request);

    ReplyChecks checks(reply, m_serverCert, maxReplyBytes);
    if (secure) {
        checks.watchPeer();
    }
    if (maxReplyBytes > 0) {
        checks.watchSize();
    }

    bool shuttingDown = false;
    connect(reply, SIGNAL(finished()), &loop, SLOT(quit()));
    if (QCoreApplication* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, &loop, [&loop, &shuttingDown] {
            shuttingDown = true;
            loop.quit();
        });
    }
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (timeoutMs != 0) {
        timer.start(timeoutMs);
    }

    if (logLevel >= RequestLogging::Verbose) {
        qInfo().noquote() << "Executing request:" << url.toString();
    }
    loop.exec(QEventLoop::ExcludeUserInputEvents);

    const bool cancelled = m_cancel != nullptr && m_cancel->isCancelled();
    const bool logErrors = logLevel >= RequestLogging::Errors && !shuttingDown && !cancelled;
    if (cancelled && !reply->isFinished()) {
        qInfo().noquote() << "Cancelled request for" << url.toString();
        reply->abort();
        checks.stop();
        delete reply;
        throw QtNetworkReplyException(QNetworkReply::OperationCanceledError, QStringLiteral("Request cancelled"));
    }
    if (!reply->isFinished()) {
        if (logErrors) {
            qWarning().noquote() << "Aborting timed out request for" << url.toString();
        }
        reply->abort();
    }
    checks.stop();
    const bool peerNotPinned = checks.peerNotPinned();
    const bool tooLarge = checks.tooLarge();

    // Also when the whole reply came in one piece before the abort could
    // take effect.
    if (tooLarge) {
        if (logErrors) {
            qWarning().noquote() << url.toString() << "reply exceeds" << maxReplyBytes << "bytes";
        }
        delete reply;
        throw QtNetworkReplyException(QNetworkReply::UnknownContentError,
                                      QStringLiteral("Reply exceeds %1 bytes").arg(maxReplyBytes));
    }


    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError) {
        if (logErrors) {
            qWarning().noquote() << url.toString() << "request failed with error:" << errorName(error) << "-"
                                 << reply->errorString();
        }
        const QString errorText = reply->errorString();
        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        if (peerNotPinned) {
            throw GfeHttpResponseException(401, QStringLiteral("Server certificate mismatch"),
                                           HostRefusal::NotThePinnedHost);
        }
        // Whose certificate failed a handshake, and why a connection closed,
        // the reply does not tell (see refusesClientCertificate).
        if (error == QNetworkReply::SslHandshakeFailedError) {
            throw GfeHttpResponseException(401, QStringLiteral("Server certificate mismatch"));
        }
        if (error == QNetworkReply::OperationCanceledError) {
            if (shuttingDown) {
                throw QtNetworkReplyException(QNetworkReply::OperationCanceledError,
                                              QStringLiteral("Application is shutting down"));
            }
            throw QtNetworkReplyException(QNetworkReply::TimeoutError, QStringLiteral("Request timed out"));
        }
        // The TLS library's own failures (an alert of the host) come as
        // an unknown network error.
        const bool overTls = secure && error == QNetworkReply::UnknownNetworkError;
        throw QtNetworkReplyException(error, errorText, overTls, httpStatus);
    }
    return reply;
}

QString NvHTTP::sendHostRequestForText(const QUrl& baseUrl, const QString& command, const QString& arguments,
                                       int timeoutMs, RequestLogging logLevel)
{
    QNetworkReply* reply = sendHostRequest(baseUrl, command, arguments, timeoutMs, logLevel);
    QTextStream stream(reply);
    stream.setEncoding(QStringConverter::Utf8);
    const QString text = stream.readAll();
    delete reply;
    return text;
}

QString NvHTTP::queryServerInfo(RequestLogging logLevel, bool fastFail)
{
    const int timeoutMs = fastFail ? kFastServerInfoTimeoutMs : kRequestTimeoutMs;

    if (m_serverCert.isNull() || httpsPort() == 0) {
        const QString serverInfo =
            sendHostRequestForText(m_baseUrlHttp, QStringLiteral("serverinfo"), QString(), timeoutMs, logLevel);
        throwOnErrorStatus(serverInfo);

        bool ok = false;
        quint16 port = xmlElementText(serverInfo, QStringLiteral("HttpsPort")).toUShort(&ok);
        if (!ok || port == 0) {
            port = kDefaultHttpsPort;
        }
        m_baseUrlHttps.setPort(port);
        if (!m_serverCert.isNull()) {
            return queryServerInfo(logLevel, fastFail);
        }
        return serverInfo;
    }

    // A pinned host is asked over HTTPS only. A failure, a certificate
    // mismatch included, goes to the caller: falling back to plain HTTP would
    // let whoever holds the address answer in the host's name.
    const QString serverInfo =
        sendHostRequestForText(m_baseUrlHttps, QStringLiteral("serverinfo"), QString(), timeoutMs, logLevel);
    try {
        throwOnErrorStatus(serverInfo);
    }
    catch (const GfeHttpResponseException& e) {
        // The reply came from the pinned host: its 401 refuses this client.
        if (e.getStatusCode() != 401) {
            throw;
        }
        throw GfeHttpResponseException(401, e.getStatusMessage(), HostRefusal::ClientCertificate);
    }
    return serverInfo;
}

bool NvHTTP::refusesClientCertificate()
{
    return peerRefusesClientCertificate(m_baseUrlHttps.host(), httpsPort(), m_serverCert, kRequestTimeoutMs);
}

QList<NvApp> NvHTTP::queryAppList()
{
    const QString xml = sendHostRequestForText(m_baseUrlHttps, QStringLiteral("applist"), QString(),
                                               kRequestTimeoutMs, RequestLogging::Errors);
    throwOnErrorStatus(xml);
    return appListFromXml(xml);
}

QImage NvHTTP::downloadAppAsset(int appId)
{
    QNetworkReply* reply =
        sendHostRequest(m_baseUrlHttps, QStringLiteral("appasset"),
                        QStringLiteral("appid=%1&AssetType=2&AssetIdx=0").arg(appId), kRequestTimeoutMs,
                        RequestLogging::Verbose, kMaxAppAssetBytes);
    const QByteArray body = reply->readAll();
    delete reply;
    return decodeAppAsset(body);
}

QImage NvHTTP::decodeAppAsset(const QByteArray& body)
{
    if (body.size() > kMaxAppAssetBytes) {
        return QImage();
    }
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoDetectImageFormat(true);
    // A small file may still claim huge dimensions.
    reader.setAllocationLimit(kMaxAppAssetDecodedMiB);
    return reader.read();
}

void NvHTTP::cancelRunningApp()
{
    const QString xml = sendHostRequestForText(m_baseUrlHttps, QStringLiteral("cancel"), QString(),
                                               kRequestTimeoutMs, RequestLogging::Verbose);
    qInfo().noquote() << "Quit response:" << xml;
    throwOnErrorStatus(xml);

    // The host may accept the quit yet keep an app it did not start for us.
    if (runningGameIdFromXml(queryServerInfo(RequestLogging::Errors, false)) != 0) {
        throw GfeHttpResponseException(599, QString());
    }
}

void NvHTTP::launchOrResumeApp(const QString& verb, bool isNvidiaSoftware, int appId, STREAM_SETTINGS& config,
                               bool sops, bool localAudio, int gamepadMask, bool persistGamepads,
                               QString& rtspSessionUrl)
{
    config.width = 1920;
    config.height = 1080;

    const int fps = isNvidiaSoftware && config.fps > 60 ? 0 : config.fps;
    // The key id is the first four bytes of the IV, big-endian.
    const qint32 keyId = qFromBigEndian<qint32>(config.inputAesIv);
    const int channelCount = (config.audioLayout >> 8) & 0xFF;
    const int surroundAudioInfo = int((quint32(config.audioLayout) & 0xFFFF0000u) | quint32(channelCount));

    QString arguments = QStringLiteral("appid=%1").arg(appId);
    arguments += QStringLiteral("&mode=%1x%2x%3").arg(config.width).arg(config.height).arg(fps);
    arguments += QStringLiteral("&additionalStates=1&sops=%1").arg(sops ? 1 : 0);
    arguments += QStringLiteral("&rikey=") + QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(config.inputAesKey), sizeof(config.inputAesKey)).toHex());
    arguments += QStringLiteral("&rikeyid=%1").arg(keyId);
    if (config.videoFormatMask & kTenBitFormats) {
        arguments += QStringLiteral("&hdrMode=1&clientHdrCapVersion=0&clientHdrCapSupportedFlagsInUint32=0"
                                    "&clientHdrCapMetaDataId=NV_STATIC_METADATA_TYPE_1"
                                    "&clientHdrCapDisplayData=0x0x0x0x0x0x0x0x0x0x0");
    }
    arguments += QStringLiteral("&localAudioPlayMode=%1").arg(localAudio ? 1 : 0);
    arguments += QStringLiteral("&surroundAudioInfo=%1").arg(surroundAudioInfo);
    arguments += QStringLiteral("&remoteControllersBitmap=%1").arg(gamepadMask);
    arguments += QStringLiteral("&gcmap=%1").arg(gamepadMask);
    arguments += QStringLiteral("&gcpersist=%1").arg(persistGamepads ? 1 : 0);
    arguments += QString::fromLatin1(launchUrlSuffix());

    const QString xml = sendHostRequestForText(m_baseUrlHttps, verb, arguments, kLaunchTimeoutMs,
                                               RequestLogging::Verbose);
    qInfo().noquote() << "Launch response:" << xml;
    throwOnErrorStatus(xml);
    rtspSessionUrl = xmlElementText(xml, QStringLiteral("sessionUrl0"));
}

QString NvHTTP::getSshInfo()
{
    return sendHostRequestForText(m_baseUrlHttps, QStringLiteral("ssh/info"), QString(), kRequestTimeoutMs,
                                  RequestLogging::Verbose);
}

QString NvHTTP::getUsbIpDeviceList()
{
    return sendHostRequestForText(m_baseUrlHttps, QStringLiteral("usbip/devlist"), QString(), kRequestTimeoutMs,
                                  RequestLogging::Verbose);
}

void NvHTTP::throwOnErrorStatus(const QString& xml)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement || reader.name() != QLatin1String("root")) {
            continue;
        }
        const QXmlStreamAttributes attributes = reader.attributes();
        // Read as an unsigned 32-bit number and kept as a signed one, so the
        // largest unsigned value becomes -1.
        const int statusCode = int(attributes.value(QLatin1String("status_code")).toUInt());
        if (statusCode == 200) {
            return;
        }
        QString message = attributes.value(QLatin1String("status_message")).toString();
        if (statusCode != 401) {
            qWarning().noquote() << "Request failed:" << statusCode << message;
        }
        if (statusCode == -1 && message == QLatin1String("Invalid")) {
            throw GfeHttpResponseException(
                418, tr("Missing audio capture device. Reinstalling GeForce Experience should resolve this error."));
        }
        throw GfeHttpResponseException(statusCode, message);
    }
    throw GfeHttpResponseException(-1, QStringLiteral("Malformed XML (missing root element)"));
}

QString NvHTTP::xmlElementText(const QString& xml, const QString& tagName)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == tagName) {
            return reader.readElementText();
        }
    }
    return QString();
}

QByteArray NvHTTP::xmlElementHexBytes(const QString& xml, const QString& tagName)
{
    const QString text = xmlElementText(xml, tagName);
    if (text.isEmpty()) {
        return QByteArray();
    }
    return QByteArray::fromHex(text.toLatin1());
}

QList<int> NvHTTP::splitDottedVersion(const QString& version)
{
    QList<int> parts;
    if (version.isEmpty()) {
        return parts;
    }
    for (const QString& part : version.split(u'.')) {
        parts.append(part.toInt());
    }
    return parts;
}

int NvHTTP::runningGameIdFromXml(const QString& serverInfo)
{
    if (!xmlElementText(serverInfo, QStringLiteral("state")).endsWith(QLatin1String("_SERVER_BUSY"))) {
        return 0;
    }
    return xmlElementText(serverInfo, QStringLiteral("currentgame")).toInt();
}

QList<HostDisplayMode> NvHTTP::displayModesFromXml(const QString& serverInfo)
{
    QList<HostDisplayMode> modes;
    QXmlStreamReader reader(serverInfo);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        const auto name = reader.name();
        if (name == QLatin1String("DisplayMode")) {
            modes.append(HostDisplayMode());
        }
        else if (modes.isEmpty()) {
            continue; // a field outside any mode
        }
        else if (name == QLatin1String("Width")) {
            modes.last().width = reader.readElementText().toInt();
        }
        else if (name == QLatin1String("Height")) {
            modes.last().height = reader.readElementText().toInt();
        }
        else if (name == QLatin1String("RefreshRate")) {
            modes.last().refreshRate = reader.readElementText().toInt();
        }
    }
    return modes;
}

QList<NvApp> NvHTTP::appListFromXml(const QString& appList)
{
    QList<NvApp> apps;
    QXmlStreamReader reader(appList);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        const auto name = reader.name();
        if (name == QLatin1String("App")) {
            if (!apps.isEmpty() && (apps.last().id == 0 || apps.last().name.isEmpty())) {
                qWarning() << "Invalid applist XML";
                return QList<NvApp>();
            }
            apps.append(NvApp());
        }
        else if (apps.isEmpty()) {
            continue; // a field outside any app
        }
        else if (name == QLatin1String("AppTitle")) {
            apps.last().name = reader.readElementText();
        }
        else if (name == QLatin1String("ID")) {
            apps.last().id = reader.readElementText().toInt();
        }
        else if (name == QLatin1String("IsHdrSupported")) {
            apps.last().isHdrSupported = reader.readElementText() == QLatin1String("1");
        }
        else if (name == QLatin1String("IsAppCollectorGame")) {
            apps.last().isAppCollectorGame = reader.readElementText() == QLatin1String("1");
        }
    }
    return apps;
}

#include "nvhttp.moc"
