/*
 * Drives the virtual keyboard and mouse on the main thread. connectToComputer() fetches the SSH
 * details through hostClient, and startSshTunnel() then runs an SshTunnelThread that forwards a
 * host port back to the local VirtualUsbIpServer. The thread's queued signals arrive in the
 * onTunnel* slots, which move the ConnectionState. autoConnectVirtualUsb() waits for Connected,
 * then attachVirtualDevices() imports bus ids "1-1" and "1-2". Releases go out as "usbip/export"
 * through releaseClient, which never receives the set-up cancel token, and the static flags mirror
 * which virtual devices the host holds.
 */
#include "usb/usbipmanager.h"

#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "backend/pinnedcertificates.h"
#include "backend/requestcancel.h"
#include "shell/utf8text.h"
#include "usb/sshtunnelthread.h"
#include "usb/usbipreplies.h"
#include "usb/virtualusbipserver.h"

#include <QUrl>
#include <QUuid>
#include <QtDebug>

#include <libssh/libssh.h>

// Set by the constructor; the destructor clears it only while it still points at that manager.
UsbIpManager* UsbIpManager::s_instance = nullptr;
bool UsbIpManager::s_usbIpMouseAttached = false;
bool UsbIpManager::s_usbIpKeyboardAttached = false;

namespace {

// Milliseconds: an import may wait 30 s and an export 2 s. Stopping the tunnel waits 6 s, then 1 s
// more after a terminate.
constexpr int kImportTimeoutMs = 30000;
constexpr int kVirtualExportTimeoutMs = 2000;
constexpr int kStopWaitMs = 6000;
constexpr int kTerminateWaitMs = 1000;

// The bus ids under which the host imports the emulated keyboard and mouse; connectedBusIds holds
// them while they are attached.
const QString kKeyboardBusId = QStringLiteral("1-1");
const QString kMouseBusId = QStringLiteral("1-2");

// Case-insensitive substring test, because only the product is lowercased. For example, "USB
// Optical Mouse" becomes "usb optical mouse", which contains "mouse", so the result is true. The
// words must therefore already be lowercase.
bool containsAny(const QString& product, std::initializer_list<const char*> words)
{
    const QString lower = product.toLower();
    for (const char* word : words) {
        if (lower.contains(QString::fromUtf8(word))) {
            return true;
        }
    }
    return false;
}

}

// The status starts as a waiting text, and the list model is parented to the manager so it dies
// with it.
UsbIpManager::UsbIpManager(QObject* parent)
    : QObject(parent), m_status(QStringLiteral("연결 대기 중...")),
      m_deviceListModel(new UsbDeviceListModel(this)), setUpRequests(std::make_shared<RequestCancel>())
{
    // A per-process USB/IP client id: "tidewater-" plus the first 12 characters of a braceless
    // UUID, which are 8 hex digits, a hyphen and 3 more hex digits.
    clientId = QStringLiteral("tidewater-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(12);
    // Paired with ssh_finalize() in the destructor. A failure is only logged, so later SSH steps
    // report their own errors.
    if (ssh_init() < 0) {
        qWarning() << "ssh_init failed";
    }
    qDebug() << "UsbIpManager initialized";
    s_instance = this;

    // Port 0 lets the system pick a free port. If the start fails, no devices are added,
    // serverPort() stays 0 and startSshTunnel() later refuses to build a tunnel.
    virtualServer = new VirtualUsbIpServer(this);
    if (virtualServer->start(0)) {
        virtualServer->addKeyboardDevice();
        virtualServer->addMouseDevice();
        qDebug() << "Virtual USB/IP server pre-started on local port" << virtualServer->serverPort();
    } else {
        qWarning() << "Failed to pre-start Virtual USB/IP server";
    }
}

UsbIpManager::~UsbIpManager()
{
    if (s_instance == this) {
        s_instance = nullptr;
    }
    // Iterates a copy, so the loop is unaffected if disconnectDevice() changes connectedBusIds
    // while it runs.
    const QSet<QString> attached = connectedBusIds;
    for (const QString& busid : attached) {
        disconnectDevice(busid);
    }
    // The tunnel thread's forwarded connections target the virtual server's port, so the thread is
    // joined before the server is stopped and deleted.
    stopSshTunnel();
    if (virtualServer) {
        virtualServer->stop();
        delete virtualServer;
        virtualServer = nullptr;
    }
    delete hostClient;
    hostClient = nullptr;
    delete releaseClient;
    releaseClient = nullptr;
    ssh_finalize();
}

// A repeated state emits nothing, so listeners such as attachVirtualDevicesWhenConnected see only
// real transitions. isConnectingChanged fires on every transition, even when its value stays
// false.
void UsbIpManager::setState(ConnectionState state)
{
    if (state == m_state) {
        return;
    }
    m_state = state;
    emit connectionStateChanged(state);
    emit isConnectingChanged(state == Connecting);
}

// Sticky: stopRequested makes importVirtualDevice() refuse, and cancelling the shared token aborts
// any hostClient request in flight as well as later ones.
void UsbIpManager::requestStop()
{
    stopRequested = true;
    setUpRequests->cancel();
}

void UsbIpManager::updateStatus(const QString& text)
{
    if (text == m_status) {
        return;
    }
    m_status = text;
    emit connectionStatusChanged(text);
}

bool UsbIpManager::isMouseProduct(const QString& product)
{
    // "receiver" and "composite" appear in both lists, so such a product counts as both a mouse
    // and a keyboard.
    return containsAny(product, {"mouse", utf8(u8"마우스"), "pointing", "trackball", "trackpad", "receiver", "composite"});
}

bool UsbIpManager::isKeyboardProduct(const QString& product)
{
    return containsAny(product, {"keyboard", utf8(u8"키보드"), "kbd", "receiver", "composite"});
}

// Example: client id "tidewater-abc", busid "1-1" and tunnelServerPort 3240 give
// "client_id=tidewater-abc&busid=1-1&port=3240". Because a hyphen is unreserved it stays
// unencoded, and the port is 0 until a tunnel is established.
QString UsbIpManager::importArguments(const QString& busid) const
{
    // Bus ids come from the host's device list: encoded, they cannot add
    // arguments of their own.
    return QStringLiteral("client_id=%1&busid=%2&port=%3")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(clientId)),
             QString::fromLatin1(QUrl::toPercentEncoding(busid)), QString::number(tunnelServerPort));
}

// True only while a tunnel thread object exists and its own running flag is set.
bool UsbIpManager::tunnelAlive() const
{
    return tunnelThread && tunnelThread->isTunnelRunning();
}

void UsbIpManager::connectToComputer(NvComputer* target)
{
    if (!target) {
        qWarning() << "connectToComputer: computer is null";
        setState(Error);
        updateStatus(QStringLiteral("잘못된 컴퓨터 정보"));
        emit error(QStringLiteral("컴퓨터 정보가 없습니다"));
        return;
    }
    computer = target;
    // Both clients are rebuilt for the new target, but only hostClient gets the set-up cancel
    // token; releaseClient must still work after requestStop().
    delete hostClient;
    hostClient = new NvHTTP(target);
    hostClient->setCancel(setUpRequests);
    delete releaseClient;
    releaseClient = new NvHTTP(target);
    hostUuid = target->uuid;
    hostAddress = target->activeAddress.address();
    qDebug() << "Connecting to computer:" << target->name << hostAddress;
    setState(Connecting);
    updateStatus(QStringLiteral("Sunshine 서버 연결 중..."));

    QByteArray reply;
    try {
        // Blocks in a local event loop, so queued tunnel signals and other slots can run before
        // this returns.
        reply = hostClient->getSshInfo().toUtf8();
    } catch (const HostRequestException& e) {
        qWarning() << "Tunnel information request failed:" << e.messageWithCode();
        const QString text = e.userMessage();
        // A network failure changes only the wording of the status and error texts; both paths end
        // in Error without starting a tunnel.
        const bool network = isNetworkFailure(e);
        setState(Error);
        updateStatus((network ? QStringLiteral("네트워크 오류: ") : QStringLiteral("암호화 터널 정보 조회 실패: ")) + text);
        emit error((network ? QStringLiteral("네트워크 오류: ") : QStringLiteral("암호화 터널 정보를 조회할 수 없습니다: "))
                   + text);
        return;
    }
    // The reply carries the SSH password: it is logged only with the
    // password replaced.
    const QString redacted = UsbIpReplies::redactedSshInfo(reply);
    qDebug().noquote() << "SSH Info Response:" << redacted;

    const UsbIpReplies::SshInfo info = UsbIpReplies::parseSshInfo(reply);
    if (!info.isJson) {
        qDebug() << "Failed to parse SSH info JSON";
        setState(Error);
        updateStatus(QStringLiteral("JSON 파싱 실패"));
        emit error(QStringLiteral("응답을 파싱할 수 없습니다"));
        return;
    }
    qDebug().noquote() << "SSH Info JSON:" << redacted;
    if (!info.success) {
        qDebug() << "SSH status is not success:" << info.status;
        setState(Error);
        updateStatus(QStringLiteral("암호화 터널 서버가 활성화되지 않았습니다"));
        emit error(QStringLiteral("Sunshine에서 암호화 터널 서버가 활성화되지 않았습니다"));
        return;
    }
    sshPort = info.port;
    sshUser = info.username;
    sshPassword = info.password;
    sshInfoValid = true;
    hostKeyFromReply = info.hasHostKey;
    // An empty result means first use: the tunnel then accepts any server key, and
    // onTunnelEstablished() pins what the server presented.
    expectedHostKey = info.hasHostKey ? info.hostKeySha256 : PinnedCertificates::loadSshHostKey(hostUuid);
    qDebug() << "SSH Info received - Port:" << sshPort << "Username:" << sshUser
             << "Password:" << (sshPassword.isEmpty() ? "empty" : "set");
    startSshTunnel();
}

void UsbIpManager::startSshTunnel()
{
    if (!sshInfoValid) {
        emit error(QStringLiteral("암호화 터널 연결 정보가 유효하지 않습니다"));
        return;
    }
    // Joins the old thread before tunnelThread is overwritten, so two tunnels never forward at
    // once.
    if (tunnelAlive()) {
        qDebug() << "Closing existing SSH tunnel before creating new one";
        stopSshTunnel();
    }
    updateStatus(QStringLiteral("암호화 터널 생성 중..."));
    // serverPort() of 0 means the constructor's pre-start failed, which leaves the tunnel nowhere
    // to forward to.
    if (!virtualServer || !virtualServer->isRunning() || virtualServer->serverPort() == 0) {
        qWarning() << "startSshTunnel: VirtualUsbIpServer is not running, cannot create tunnel";
        setState(Error);
        updateStatus(QStringLiteral("가상 USB 서버가 준비되지 않았습니다"));
        emit error(QStringLiteral("가상 USB 서버가 실행되지 않았습니다"));
        return;
    }
    // Parented to the manager, but stopSshTunnel() deletes it explicitly after joining; its
    // signals are emitted from run() and reach these slots as queued calls.
    tunnelThread = new SshTunnelThread(hostAddress, sshPort, sshUser, sshPassword, virtualServer->serverPort(),
                                       expectedHostKey, this);
    connect(tunnelThread, &SshTunnelThread::tunnelEstablished, this, &UsbIpManager::onTunnelEstablished);
    connect(tunnelThread, &SshTunnelThread::tunnelError, this, &UsbIpManager::onTunnelError);
    connect(tunnelThread, &SshTunnelThread::tunnelClosed, this, &UsbIpManager::onTunnelClosed);
    tunnelThread->start(QThread::InheritPriority);
}

void UsbIpManager::stopSshTunnel()
{
    if (!tunnelThread) {
        return;
    }
    // stop() clears the thread's flags so its loop ends within one pass; requestInterruption()
    // also sets Qt's own interruption flag.
    tunnelThread->stop();
    tunnelThread->requestInterruption();
    // Every step of the tunnel sees the stop within one pass; terminating is
    // only the last resort for a thread stuck outside the library's bounds.
    if (!tunnelThread->wait(kStopWaitMs)) {
        qWarning() << "SSH tunnel thread did not finish in time, terminating";
        tunnelThread->terminate();
        tunnelThread->wait(kTerminateWaitMs);
    }
    // Deleted only after the wait, so a queued signal from it can still arrive later, which is why
    // the slots compare sender() with tunnelThread.
    delete tunnelThread;
    tunnelThread = nullptr;
}

void UsbIpManager::onTunnelEstablished(int boundPort)
{
    // The sender may be deleted already: it is compared, never used.
    const QObject* from = sender();
    // A null sender means a direct call, which is accepted.
    if (from && from != tunnelThread) {
        return; // a tunnel that has been stopped or replaced since
    }
    qDebug() << "SSH tunnel established, server port:" << boundPort;
    // importArguments() sends this server-side port so the host's USB/IP client connects back
    // through the forward.
    tunnelServerPort = boundPort;
    // First use: the key the server presented is the one to expect from now on.
    if (tunnelThread && !hostKeyFromReply && expectedHostKey.isEmpty()) {
        expectedHostKey = tunnelThread->serverHostKeySha256();
        PinnedCertificates::storeSshHostKey(hostUuid, expectedHostKey);
    }
    if (virtualServer && virtualServer->isRunning()) {
        qDebug() << "Virtual USB/IP server running on local port" << virtualServer->serverPort();
        setState(Connected);
        updateStatus(QStringLiteral("암호화 터널이 생성되었습니다 (서버 포트: %1)").arg(boundPort));
    } else {
        qWarning() << "Virtual USB/IP server is not running when tunnel established";
        setState(Error);
        updateStatus(QStringLiteral("가상 USB/IP 서버가 실행되지 않았습니다"));
    }
}

void UsbIpManager::onTunnelError(const QString& errorText)
{
    const QObject* from = sender();
    // Unlike onTunnelEstablished, a signal is also accepted once no tunnel is current, so an error
    // that arrives after stopSshTunnel() still sets Error.
    if (from && tunnelThread && from != tunnelThread) {
        return;
    }
    qWarning() << "SSH tunnel error:" << errorText;
    setState(Error);
    updateStatus(QStringLiteral("암호화 터널 오류: ") + errorText);
    emit error(errorText);
}

void UsbIpManager::onTunnelClosed()
{
    const QObject* from = sender();
    if (from && tunnelThread && from != tunnelThread) {
        return; // the end of a tunnel that a newer one has replaced
    }
    qDebug() << "SSH tunnel closed";
    // Captured before the reset below, because virtualUsbDisconnected is emitted only if devices
    // were active.
    const bool wasActive = virtualUsbActive;
    if (wasActive) {
        qDebug() << "SSH tunnel closed while virtual USB was active";
        // The host's USB/IP connections ran through the tunnel: the virtual
        // devices are gone, and input must not be routed to them any more.
        connectedBusIds.remove(kKeyboardBusId);
        connectedBusIds.remove(kMouseBusId);
        virtualKeyboardPort = -1;
        virtualMousePort = -1;
        virtualUsbActive = false;
        pendingVirtualAttach = false;
        s_usbIpMouseAttached = false;
        s_usbIpKeyboardAttached = false;
    }
    // Setting Disconnected also cancels a pending auto-attach through
    // attachVirtualDevicesWhenConnected.
    setState(Disconnected);
    updateStatus(QStringLiteral("암호화 터널이 닫혔습니다"));
    if (wasActive) {
        emit virtualUsbDisconnected();
    }
}

void UsbIpManager::autoConnectVirtualUsb(NvComputer* target)
{
    qDebug() << "Auto-connecting Virtual USB for computer:" << (target ? target->name : QStringLiteral("null"));
    if (!target) {
        emit error(QStringLiteral("컴퓨터 정보가 없습니다"));
        return;
    }
    if (virtualUsbActive) {
        qDebug() << "Virtual USB already active";
        emit virtualUsbReady();
        return;
    }
    // Reuses the tunnel only when it is both running and has already reported Connected; a tunnel
    // still connecting gets replaced by connectToComputer().
    if (tunnelAlive() && m_state == Connected) {
        qDebug() << "SSH tunnel already connected, reusing existing connection";
        attachVirtualDevices();
        return;
    }
    qDebug() << "Creating new SSH tunnel";
    pendingVirtualAttach = true;
    // Drops any earlier one-shot connection so that repeated calls cannot stack slots, which would
    // attach the devices more than once.
    disconnect(pendingAttachConnection);
    pendingAttachConnection = connect(this, &UsbIpManager::connectionStateChanged, this,
                                      &UsbIpManager::attachVirtualDevicesWhenConnected);
    // A synchronous failure here sets Error, which fires the one-shot slot and clears the pending
    // attach.
    connectToComputer(target);
}

void UsbIpManager::attachVirtualDevicesWhenConnected(ConnectionState state)
{
    // One-shot: Connected attaches once and disconnects, Disconnected or Error abandon the attach,
    // and Connecting keeps waiting.
    switch (state) {
    case Connected:
        if (!pendingVirtualAttach) {
            return;
        }
        pendingVirtualAttach = false;
        disconnect(pendingAttachConnection);
        qDebug() << "SSH tunnel established, now attaching virtual USB devices";
        attachVirtualDevices();
        return;
    case Disconnected:
    case Error:
        pendingVirtualAttach = false;
        disconnect(pendingAttachConnection);
        return;
    case Connecting:
        return;
    }
}

void UsbIpManager::attachVirtualDevices()
{
    if (!virtualServer || !virtualServer->isRunning()) {
        qWarning() << "Virtual USB/IP server is not running";
        emit error(QStringLiteral("가상 USB 서버가 실행되지 않았습니다"));
        return;
    }
    qDebug() << "Attaching virtual keyboard+mouse to Sunshine server";
    // Sequential blocking imports, each bounded at 30 s. Each one writes its port field only on
    // success.
    const bool keyboard = importVirtualDevice(kKeyboardBusId, &virtualKeyboardPort);
    const bool mouse = importVirtualDevice(kMouseBusId, &virtualMousePort);
    if (keyboard) {
        connectedBusIds.insert(kKeyboardBusId);
    }
    // The attach counts as active if either device was imported. For example, if only the keyboard
    // succeeds, connectedBusIds holds only "1-1", the keyboard flag is true and the mouse flag is
    // false.
    if (!keyboard && !mouse) {
        emit error(QStringLiteral("가상 USB 연결 실패: 키보드/마우스 import 오류"));
        return;
    }
    if (mouse) {
        connectedBusIds.insert(kMouseBusId);
    }
    s_usbIpKeyboardAttached = keyboard;
    s_usbIpMouseAttached = mouse;
    virtualUsbActive = true;
    updateStatus(QStringLiteral("가상 USB 연결됨 (키보드+마우스)"));
    emit virtualUsbReady();
}

bool UsbIpManager::importVirtualDevice(const QString& busid, int* localPort)
{
    // After requestStop(), or before any computer was chosen, nothing is sent and *localPort is
    // left untouched.
    if (stopRequested || !hostClient) {
        return false;
    }
    QByteArray reply;
    try {
        reply = hostClient
                    ->sendHostRequestForText(hostClient->httpsBaseUrl(), QStringLiteral("usbip/import"),
                                             importArguments(busid), kImportTimeoutMs, RequestLogging::Verbose)
                    .toUtf8();
    } catch (const HostRequestException& e) {
        qWarning() << "Importing" << busid << "failed:" << e.messageWithCode();
        return false;
    }
    const UsbIpReplies::ImportReply result = UsbIpReplies::parseImportReply(reply);
    if (!result.isJson) {
        return false;
    }
    if (!result.success) {
        qWarning() << "Virtual USB import failed:" << busid << result.message;
        return false;
    }
    *localPort = result.port;
    qDebug() << "Virtual USB import OK:" << busid << "local port:" << result.port;
    return true;
}

void UsbIpManager::exportVirtualDevice(const QString& busid, int localPort)
{
    // Forgotten locally first, so even a skipped or failed export leaves the bus id out of
    // connectedBusIds.
    connectedBusIds.remove(busid);
    if (!releaseClient) {
        return;
    }
    // The host's USB/IP connection ran through the tunnel, so with the tunnel gone there is
    // nothing to release through it.
    if (!tunnelAlive()) {
        qDebug() << "SSH tunnel gone, skipping export for" << busid;
        return;
    }
    // A negative port releases by encoded bus id, so -1 with "1-2" gives "busid=1-2"; otherwise
    // the port is used, for example "port=2".
    const QString arguments = localPort < 0
        ? QStringLiteral("busid=%1").arg(QString::fromLatin1(QUrl::toPercentEncoding(busid)))
        : QStringLiteral("port=%1").arg(localPort);
    try {
        const QString reply =
            releaseClient->sendHostRequestForText(releaseClient->httpsBaseUrl(), QStringLiteral("usbip/export"),
                                                  arguments, kVirtualExportTimeoutMs, RequestLogging::Verbose);
        qDebug().noquote() << "Virtual USB export (" << arguments << "):" << reply;
    } catch (const HostRequestException& e) {
        qWarning() << "Exporting" << busid << "failed:" << e.messageWithCode();
    }
}

void UsbIpManager::autoDisconnectVirtualUsb()
{
    qDebug() << "Auto-disconnecting Virtual USB";
    if (!virtualUsbActive) {
        qDebug() << "Virtual USB not active";
        return;
    }
    // Exports run before stopSshTunnel() below, because exportVirtualDevice() skips everything
    // once the tunnel is gone.
    if (connectedBusIds.contains(kKeyboardBusId)) {
        exportVirtualDevice(kKeyboardBusId, virtualKeyboardPort);
    }
    if (connectedBusIds.contains(kMouseBusId)) {
        exportVirtualDevice(kMouseBusId, virtualMousePort);
    }
    virtualKeyboardPort = -1;
    virtualMousePort = -1;
    s_usbIpMouseAttached = false;
    s_usbIpKeyboardAttached = false;
    stopSshTunnel();
    virtualUsbActive = false;
    pendingVirtualAttach = false;
    // Set directly, since stopSshTunnel() has already deleted the thread that would otherwise
    // report the close.
    setState(Disconnected);
    updateStatus(QStringLiteral("가상 USB 연결 해제됨"));
    emit virtualUsbDisconnected();
}

void UsbIpManager::detachVirtualUsb()
{
    qDebug() << "Detaching Virtual USB (keeping SSH tunnel)";
    if (!virtualUsbActive) {
        return;
    }
    if (connectedBusIds.contains(kKeyboardBusId)) {
        exportVirtualDevice(kKeyboardBusId, virtualKeyboardPort);
    }
    if (connectedBusIds.contains(kMouseBusId)) {
        exportVirtualDevice(kMouseBusId, virtualMousePort);
    }
    virtualKeyboardPort = -1;
    virtualMousePort = -1;
    // Unlike autoDisconnectVirtualUsb(), the tunnel and ConnectionState stay as they are; only the
    // local server drops its hold on both devices.
    if (virtualServer) {
        virtualServer->releaseDevice(kKeyboardBusId);
        virtualServer->releaseDevice(kMouseBusId);
    }
    s_usbIpMouseAttached = false;
    s_usbIpKeyboardAttached = false;
    virtualUsbActive = false;
    pendingVirtualAttach = false;
    updateStatus(QStringLiteral("가상 USB 연결 해제됨 (터널 유지)"));
    emit virtualUsbDisconnected();
}
