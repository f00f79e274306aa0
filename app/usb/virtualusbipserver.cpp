// The USB/IP server: listening, connections and their two phases (operation
// requests, then URBs), the operations it answers and the clean-up of
// connections. The device side of a submit is in hidrequests.cpp, the report
// interface in hidreports.cpp.

#include "usb/virtualusbipserver.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

using UsbIpWire::CommandKind;

// The most recently constructed server; the destructor clears it only while it still points at
// that object.
VirtualUsbIpServer* VirtualUsbIpServer::s_instance = nullptr;

VirtualUsbIpServer::VirtualUsbIpServer(QObject* parent)
    : QObject(parent)
{
    // Constructing a second server replaces the pointer without touching the first object.
    s_instance = this;
}

VirtualUsbIpServer::~VirtualUsbIpServer()
{
    // stop() closes every connection and emits deviceDetached for each held device before the
    // object goes away.
    stop();
    if (s_instance == this) {
        s_instance = nullptr;
    }
}

bool VirtualUsbIpServer::start(quint16 port)
{
    // A listening server refuses a second start; a server object that exists but no longer listens
    // is deleted and replaced below.
    if (m_server != nullptr && m_server->isListening()) {
        qWarning() << "Virtual USB/IP server already running";
        return false;
    }
    delete m_server;
    m_server = new QTcpServer(this);
    connect(m_server, &QTcpServer::newConnection, this, &VirtualUsbIpServer::onNewConnection);
    // Loopback only: the SSH tunnel is the one client that may reach the
    // devices, and it connects to 127.0.0.1.
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        QString reason = m_server->errorString();
        qWarning().noquote() << "Failed to start Virtual USB/IP server:" << reason;
        emit error(QStringLiteral("서버 시작 실패: ") + reason);
        // The failed server object is removed, so isRunning reports false and a later start begins
        // afresh.
        delete m_server;
        m_server = nullptr;
        return false;
    }
    qInfo() << "Virtual USB/IP server started on port" << port;
    return true;
}

bool VirtualUsbIpServer::isRunning() const
{
    return m_server != nullptr && m_server->isListening();
}

quint16 VirtualUsbIpServer::serverPort() const
{
    // Gives 0 when not listening; after start(0) the system picks a port, and this returns the one
    // chosen.
    return isRunning() ? m_server->serverPort() : 0;
}

void VirtualUsbIpServer::stop()
{
    // The keys of m_receiveBuffers are the live connections. Each socket is disconnected from this
    // object before close, so a disconnected signal raised by close does not run cleanupClient on
    // a socket already being removed.
    const QList<QTcpSocket*> sockets = m_receiveBuffers.keys();
    for (QTcpSocket* socket : sockets) {
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    }
    m_receiveBuffers.clear();
    m_urbPhase.clear();
    if (m_server != nullptr) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }

    // The held busids are collected under the mutex and the signals emitted after it is released,
    // so no slot runs while m_mutex is held.
    QStringList held;
    {
        QMutexLocker locker(&m_mutex);
        held = m_attachments.values();
        m_attachments.clear();
        m_devices.clear();
        m_pending.clear();
        m_keyboardReport = {};
        m_mouseState = {};
        m_lastQueuedKeyboardReport = {};
        m_keyboardQueue.clear();
        m_mouseQueue.clear();
    }
    for (const QString& busid : held) {
        // Only non-empty busids are reported as detached.
        if (!busid.isEmpty()) {
            emit deviceDetached(busid);
        }
    }
}

void VirtualUsbIpServer::addKeyboardDevice()
{
    addDevice(true);
}

void VirtualUsbIpServer::addMouseDevice()
{
    addDevice(false);
}

void VirtualUsbIpServer::addDevice(bool keyboard)
{
    QString busid;
    {
        QMutexLocker locker(&m_mutex);
        // Each device takes a new number, never reused during this object's life because stop does
        // not reset it, together with a random salt; the busid comes from HidDevice.
        const quint32 number = m_nextDeviceNumber++;
        const quint32 salt = QRandomGenerator::global()->generate();
        VirtualUsbDevice device = keyboard ? HidDevice::keyboard(number, salt) : HidDevice::mouse(number, salt);
        busid = device.busid;
        // A device whose busid is already present replaces the stored one.
        m_devices.insert(busid, device);
    }
    if (keyboard) {
        qInfo().noquote() << "Added virtual keyboard device:" << busid;
    } else {
        qInfo().noquote() << "Added virtual mouse device:" << busid;
    }
    emit deviceAttached(busid);
}

void VirtualUsbIpServer::releaseDevice(const QString& busid)
{
    QTcpSocket* holder = nullptr;
    {
        QMutexLocker locker(&m_mutex);
        // Finds the socket that imported busid, if any; the lock is dropped before cleanupClient,
        // which takes the mutex itself.
        for (auto it = m_attachments.cbegin(); it != m_attachments.cend(); ++it) {
            if (it.value() == busid) {
                holder = it.key();
                break;
            }
        }
    }
    if (holder != nullptr) {
        qInfo().noquote() << "releaseDevice: forcibly releasing device" << busid << "from socket port:"
                          << holder->peerPort();
        // cleanupClient emits deviceDetached for the device and closes the holder's socket; an
        // unheld busid does nothing.
        cleanupClient(holder);
    }
}

void VirtualUsbIpServer::onNewConnection()
{
    if (m_server == nullptr) {
        return;
    }
    QTcpSocket* socket = m_server->nextPendingConnection();
    if (socket == nullptr) {
        return;
    }
    // Disables Nagle's algorithm, so small replies such as HID reports go out at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Qt's own buffer is bounded too; the rest waits in the kernel.
    socket->setReadBufferSize(UsbIpWire::kMaxBufferedBytes);
    qInfo().noquote() << "New USB/IP connection from" << socket->peerAddress().toString()
                      << "port:" << socket->peerPort() << "total connections:" << m_receiveBuffers.size() + 1;
    connect(socket, &QTcpSocket::disconnected, this, &VirtualUsbIpServer::onClientDisconnected);
    connect(socket, &QTcpSocket::readyRead, this, &VirtualUsbIpServer::onClientReadyRead);
    // Reading paused while replies piled up resumes once they drained; queued,
    // as a flush inside a handler may report written bytes at once.
    connect(
        socket, &QTcpSocket::bytesWritten, socket,
        [this, socket] {
            // The context object is the socket, so the disconnect(this) in clean-up leaves this
            // lambda connected; the contains check is what stops it once the connection has been
            // cleaned up.
            if (m_receiveBuffers.contains(socket) && socket->bytesToWrite() <= kMaxUnsentBytes) {
                consumeReceived(socket);
            }
        },
        Qt::QueuedConnection);
    // This lambda's context is the server, so the disconnect(this) in clean-up removes it, and a
    // later disconnected signal does not repeat the clean-up.
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError code) {
        qWarning().noquote() << "USB/IP socket error:" << int(code) << socket->errorString();
        cleanupClient(socket);
    });
    // An entry here marks the socket as live; every connection starts in the operation phase.
    m_receiveBuffers.insert(socket, QByteArray());
    m_urbPhase.insert(socket, false);
}

void VirtualUsbIpServer::onClientDisconnected()
{
    // When called directly, sender() is null, and cleanupClient returns at once.
    cleanupClient(qobject_cast<QTcpSocket*>(sender()));
}

void VirtualUsbIpServer::onClientReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    // Signals from a socket already cleaned up are ignored.
    if (socket == nullptr || !m_receiveBuffers.contains(socket)) {
        return;
    }
    consumeReceived(socket);
}

void VirtualUsbIpServer::consumeReceived(QTcpSocket* socket)
{
    // Bytes are taken in slices no larger than one whole command may be, and
    // every complete command is handled before the next slice: what stays
    // unconsumed is always less than kMaxBufferedBytes, and replies left
    // unsent stay near kMaxUnsentBytes. Any handler may clean
    // the connection up (a kicked import, a failed write), so its entry is
    // looked up again after each one.
    for (;;) {
        if (!m_receiveBuffers.contains(socket)) {
            return;
        }
        // A peer that sends requests without reading the replies waits until
        // it has read them.
        if (socket->bytesToWrite() > kMaxUnsentBytes) {
            return;
        }
        // At most 4144 bytes (48 + 4096) per slice; an empty read means nothing is left in Qt's
        // buffer.
        QByteArray slice = socket->read(UsbIpWire::kMaxBufferedBytes);
        if (slice.isEmpty()) {
            return;
        }
        m_receiveBuffers[socket].append(slice);
        // The phase is read once per slice and refreshed only after an import, the one command
        // that changes it.
        bool urbPhase = m_urbPhase.value(socket, false);

        for (bool more = true; more;) {
            auto it = m_receiveBuffers.find(socket);
            if (it == m_receiveBuffers.end()) {
                return;
            }
            QByteArray& buffer = it.value();
            const UsbIpWire::Command command = UsbIpWire::parseNext(buffer, urbPhase);
            if (!urbPhase && command.kind != CommandKind::NeedMore) {
                qInfo().noquote() << "OP command:" << QString::number(command.code, 16)
                                  << "version:" << QString::number(command.version, 16);
            }
            // NeedMore, UnknownOp, UnknownUrb and Oversized take 0 bytes, so nothing is removed
            // for them.
            buffer.remove(0, command.consumed);
            switch (command.kind) {
            case CommandKind::NeedMore:
                more = false;
                break;
            case CommandKind::DevlistRequest:
                handleDevlistRequest(socket);
                break;
            case CommandKind::ImportRequest:
                handleImportRequest(socket, command.busid);
                // An import moves the connection to the URB phase, so further bytes in the same
                // slice parse as URBs; a socket cleaned up in the meantime reads as false.
                urbPhase = m_urbPhase.value(socket, false);
                break;
            case CommandKind::UnknownOp:
                qWarning().noquote() << "Unknown OP command:" << QString::number(command.code, 16);
                // The unknown command took no bytes, so without this clear the loop would parse
                // the same bytes again on every pass; the connection stays open.
                buffer.clear();
                more = false;
                break;
            case CommandKind::Submit:
                handleSubmit(socket, command.submit);
                break;
            case CommandKind::Unlink:
                handleUnlink(socket, command.unlink);
                break;
            case CommandKind::UnknownUrb:
                qWarning().noquote() << "Unknown URB command:" << QString::number(command.code, 16);
                buffer.clear();
                more = false;
                break;
            case CommandKind::Oversized:
                // A length no request of these devices needs: the peer is
                // broken or hostile. Only this connection ends.
                qWarning().noquote() << "USB/IP submit announces" << command.announcedLength
                                     << "bytes of payload, more than" << UsbIpWire::kMaxOutPayload
                                     << "- closing the connection";
                // The entry is gone after clean-up, so the loop must not continue with this
                // socket.
                cleanupClient(socket);
                return;
            }
        }
    }
}

void VirtualUsbIpServer::cleanupClient(QTcpSocket* socket)
{
    if (socket == nullptr) {
        return;
    }
    qInfo() << "USB/IP client disconnected";
    QString busid;
    {
        QMutexLocker locker(&m_mutex);
        // A socket that never imported gives an empty busid, and nothing is reset or reported for
        // it.
        busid = m_attachments.take(socket);
        // URBs still waiting for this socket are dropped, so nothing is later delivered to a
        // closed connection.
        m_pending.removeIf([socket](const PendingUrb& urb) { return urb.socket == socket; });
        auto device = m_devices.constFind(busid);
        if (!busid.isEmpty() && device != m_devices.cend()) {
            // Device state is reset only when the departing socket held a known device, and only
            // for its kind.
            if (device->isKeyboard) {
                resetKeyboardLocked();
            }
            if (device->isMouse) {
                resetMouseLocked();
            }
        }
    }
    if (!busid.isEmpty()) {
        // Emitted after the lock is released, like every signal here.
        emit deviceDetached(busid);
    }
    m_receiveBuffers.remove(socket);
    m_urbPhase.remove(socket);
    // Disconnected before close, so a disconnected signal raised by close does not re-enter this
    // method; deleteLater because this often runs inside one of the socket's own signals.
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
}

void VirtualUsbIpServer::handleDevlistRequest(QTcpSocket* socket)
{
    qInfo() << "Handling OP_REQ_DEVLIST";
    QList<VirtualUsbDevice> devices;
    {
        QMutexLocker locker(&m_mutex);
        devices = m_devices.values(); // ascending busid order
    }
    const QByteArray reply = UsbIpWire::devlistReply(devices);
    writeAndFlush(socket, reply);
    qInfo() << "Sent device list with" << devices.size() << "devices, response size:" << reply.size();
}

void VirtualUsbIpServer::handleImportRequest(QTcpSocket* socket, const QByteArray& busidBytes)
{
    // The decoded text is what is compared with the keys of m_devices.
    const QString busid = UsbIpWire::decodeBusid(busidBytes);
    qInfo().noquote() << "Handling OP_REQ_IMPORT for" << busid << "from socket port:" << socket->peerPort();

    QMutexLocker locker(&m_mutex);
    qInfo().noquote() << "Available devices:" << m_devices.keys() << "Currently attached devices:"
                      << m_attachments.values();
    if (!m_devices.contains(busid)) {
        qWarning().noquote() << "Device not found:" << busid << "- available:" << m_devices.keys();
        // The reply is written outside the mutex, as every write here is.
        locker.unlock();
        writeAndFlush(socket, UsbIpWire::importReply(nullptr));
        return;
    }

    QTcpSocket* holder = nullptr;
    for (auto it = m_attachments.cbegin(); it != m_attachments.cend(); ++it) {
        // A socket that imports the device it already holds is not kicked.
        if (it.value() == busid && it.key() != socket) {
            holder = it.key();
            break;
        }
    }
    if (holder != nullptr) {
        qInfo().noquote() << "Device" << busid << "already attached to old socket port:" << holder->peerPort()
                          << "- kicking old connection";
        // No clean-up (and so no socket write or close) under the mutex.
        locker.unlock();
        // The old holder is cleaned up, which emits deviceDetached for this busid before the new
        // socket takes the device.
        cleanupClient(holder);
        locker.relock();
    }

    // A socket holds at most one device: inserting replaces any busid it imported before.
    m_attachments.insert(socket, busid);
    qInfo().noquote() << "Device" << busid << "attached to socket port:" << socket->peerPort();
    const VirtualUsbDevice device = m_devices.value(busid);
    if (device.isKeyboard) {
        m_keyboardQueue.clear();
        // The new holder's queue starts afresh with the current keyboard report as its first
        // entry.
        m_lastQueuedKeyboardReport = m_keyboardReport;
        m_keyboardQueue.append(m_keyboardReport);
        scheduleDelivery();
    }
    if (device.isMouse) {
        m_mouseQueue.clear();
        // Pending motion and wheel are dropped for the new holder; the other mouse fields are
        // kept.
        m_mouseState.dx = 0;
        m_mouseState.dy = 0;
        m_mouseState.wheel = 0;
    }
    // Built under the lock from the copied device, then sent after unlocking.
    const QByteArray reply = UsbIpWire::importReply(&device);
    locker.unlock();
    writeAndFlush(socket, reply);
    // The phase changes only after the reply is written; the check keeps operator[] from adding an
    // entry again for a socket cleaned up in the meantime.
    if (m_urbPhase.contains(socket)) {
        m_urbPhase[socket] = true;
    }
    qInfo().noquote() << "Device imported:" << busid << ", switched to URB phase";
}

void VirtualUsbIpServer::handleSubmit(QTcpSocket* socket, const UsbIpSubmit& submit)
{
    // Endpoint 0 carries control transfers.
    if (submit.ep == 0) {
        handleControlTransfer(socket, submit);
    } else if (((submit.ep & 0x0F) == 1 || (submit.ep & 0x0F) == 2) && submit.direction == 1) {
        handleInterruptTransfer(socket, submit);
    } else {
        qWarning().noquote() << "Unsupported endpoint:" << QString::number(submit.ep, 16);
        // Other endpoints are answered with a stall rather than ignored, so the client does not
        // wait for a reply that never comes.
        sendRetSubmit(socket, submit, QByteArray(), UsbIpWire::kStatusStall);
    }
}

void VirtualUsbIpServer::handleUnlink(QTcpSocket* socket, const UsbIpUnlink& unlink)
{
    qInfo() << "URB unlink - seq:" << unlink.seqnum << "target:" << unlink.unlink_seqnum;
    {
        QMutexLocker locker(&m_mutex);
        // Only the target URB of this socket is removed; the unlink reply below is sent whether or
        // not one was found.
        const qsizetype removed = m_pending.removeIf([&](const PendingUrb& urb) {
            return urb.socket == socket && urb.submit.seqnum == unlink.unlink_seqnum;
        });
        qInfo() << "Unlink removed" << removed << "pending requests, remaining:" << m_pending.size();
    }
    writeAndFlush(socket, UsbIpWire::retUnlink(unlink));
}

void VirtualUsbIpServer::sendRetSubmit(QTcpSocket* socket, const UsbIpSubmit& submit, const QByteArray& data,
                                       qint32 status)
{
    writeAndFlush(socket, UsbIpWire::retSubmit(submit, data, status));
}

void VirtualUsbIpServer::writeAndFlush(QTcpSocket* socket, const QByteArray& message)
{
    // Writes to a socket that is no longer connected are dropped; flush pushes the bytes out at
    // once instead of waiting for the event loop.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    socket->write(message);
    socket->flush();
}
