// The USB/IP server's receive path with bytes from a peer. Each input is first
// parsed command by command as a connection would be, then sent to a live
// server over a loopback connection; report calls run in between so that
// parked submits are completed. The first byte picks a prefix: none, or an
// import of the keyboard or the mouse, so that most inputs reach the URB phase.

#include "usb/usbipwire.h"
#include "usb/virtualusbipserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

QtMessageHandler quiet = [](QtMsgType, const QMessageLogContext&, const QString&) {};

VirtualUsbIpServer* liveServer()
{
    static int argc = 1;
    static char name[] = "usbip_receive";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = nullptr;
    static VirtualUsbIpServer* server = nullptr;
    if (app == nullptr) {
        qInstallMessageHandler(quiet);
        app = new QCoreApplication(argc, argv);
        server = new VirtualUsbIpServer();
        if (!server->start(0)) {
            abort();
        }
        server->addKeyboardDevice();
        server->addMouseDevice();
    }
    return server;
}

QByteArray importRequest(const char* busid)
{
    QByteArray request("\x01\x11\x80\x03\x00\x00\x00\x00", 8);
    request.append(QByteArray(busid).leftJustified(32, '\0'));
    return request;
}

// Every command the parser finds must lie inside the buffer.
void parseAll(const QByteArray& input)
{
    QByteArrayView rest(input);
    bool urbPhase = false;
    while (!rest.isEmpty()) {
        const UsbIpWire::Command command = UsbIpWire::parseNext(rest, urbPhase);
        if (command.consumed > rest.size()) {
            abort();
        }
        if (command.consumed == 0) {
            return; // incomplete, or a command whose read is discarded
        }
        if (command.kind == UsbIpWire::CommandKind::ImportRequest) {
            const QString busid = UsbIpWire::decodeBusid(command.busid);
            urbPhase = busid == QLatin1String("1-1") || busid == QLatin1String("1-2");
        }
        if (command.kind == UsbIpWire::CommandKind::Submit) {
            UsbIpWire::decodeSetup(command.submit.setup);
            if (command.submit.direction == 0 &&
                quint64(command.submit.payload.size()) != command.submit.transfer_buffer_length) {
                abort();
            }
        }
        rest = rest.sliced(command.consumed);
    }
}

// Sends `bytes` on a fresh connection, half-closes it and serves the server
// until it has closed its side (bounded).
void exchange(VirtualUsbIpServer* server, const QByteArray& bytes, quint8 keys)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Closed connections linger in TIME_WAIT: each exchange comes from
    // another loopback source address so that a long run does not run out of
    // ports. A connection that cannot be made is no finding.
    static quint32 exchanges = 0;
    exchanges++;
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F010000u | (exchanges & 0xFFFFu) | 1u);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    QDeadlineTimer deadline(5000);
    qsizetype sent = 0;
    bool closedByServer = false;
    bool halfClosed = false;
    int calls = 0;
    while (!closedByServer && !deadline.hasExpired()) {
        if (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                break; // the server closed the connection
            }
        }
        if (sent == bytes.size() && !halfClosed) {
            shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (calls < 4) {
            // Input from the stream while the remote PC polls.
            server->setKeyPressed(quint8(keys + calls));
            server->sendMouseMotion(qint16(keys), -1, 1);
            server->setMouseButtons(quint8(calls & 7), (calls & 1) != 0);
            calls++;
        }
        char sink[65536];
        for (;;) {
            ssize_t n = ::recv(fd, sink, sizeof(sink), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closedByServer = true;
            }
            if (n <= 0) {
                break;
            }
        }
    }
    close(fd);
    server->sendKeyboardReport(0, nullptr, 0);
    server->releaseMouseButtons();
    QCoreApplication::processEvents();
    // Closed connections are deleted later; outside a running event loop
    // that happens only when asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!server->isRunning()) {
        abort();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 65536) {
        return 0;
    }
    QByteArray input;
    switch (data[0] % 3) {
    case 1: input = importRequest("1-1"); break;
    case 2: input = importRequest("1-2"); break;
    default: break;
    }
    input.append(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    parseAll(input);
    exchange(liveServer(), input, quint8(size));
    return 0;
}
