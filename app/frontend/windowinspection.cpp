/*
 * Serves window inspection over a local socket only when the environment variable names a path.
 * Each connection gets the window's element JSON, written once, and is then closed. The server
 * lives inside the inspection, so dropping the returned pointer stops the listening.
 */
#include "frontend/windowinspection.h"

#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>

namespace kivo_frontend {

// Returns null both when the variable is empty and when listen fails; the failure is only logged.
// The socket is limited to the current user.
std::unique_ptr<WindowInspection> WindowInspection::startIfAsked(const kivo_ui::Component& window)
{
    const QString path = qEnvironmentVariable("KIVO_TEST_INSPECT_SOCKET");
    if (path.isEmpty()) {
        return nullptr;
    }
    std::unique_ptr<WindowInspection> inspection(new WindowInspection(window));
    inspection->m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!inspection->m_server->listen(path)) {
        qWarning() << "window inspection: cannot listen on" << path << inspection->m_server->errorString();
        return nullptr;
    }
    // The lambda holds a raw pointer. The connection's context object is the server, which the
    // inspection owns, so the connection goes away with the inspection before that pointer could
    // dangle.
    QObject::connect(inspection->m_server.get(), &QLocalServer::newConnection, inspection->m_server.get(),
                     [raw = inspection.get()] { raw->answer(); });
    return inspection;
}

WindowInspection::WindowInspection(const kivo_ui::Component& window)
    : m_window(window), m_server(std::make_unique<QLocalServer>())
{
}

WindowInspection::~WindowInspection() = default;

void WindowInspection::answer()
{
    // One signal may stand for several waiting clients, so every pending connection is taken. Each
    // socket deletes itself once it is disconnected.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        std::string json;
        const kivo_ui::Status status = m_window.elementsJson(json);
        // When the element list fails, the client gets zero bytes before the close, not a partial
        // list.
        if (!status.ok()) {
            qWarning() << "window inspection:" << QString::fromStdString(status.message());
            json.clear();
        }
        socket->write(json.data(), qint64(json.size()));
        // Closes once the list is written.
        socket->disconnectFromServer();
    }
}

}
