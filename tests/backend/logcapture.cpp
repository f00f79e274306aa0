/*
 * Records every Qt message while a LogCapture lives and answers queries over the recorded type and
 * text pairs. The constructor registers the object in a global pointer before installing the
 * handler. The destructor restores the previous handler before clearing that pointer, so a late
 * message from another thread is dropped rather than appended to a dead object. Messages are not
 * passed on to the previous handler while capturing, and a newer capture replaces an older one.
 */
#include "logcapture.h"

#include <QMutex>

namespace {

// One lock for the active capture and its messages: a message of another
// thread may come in while the capture is being destroyed.
QMutex captureLock;
backendtest::LogCapture* active = nullptr;

}

backendtest::LogCapture::LogCapture()
{
    {
        QMutexLocker locker(&captureLock);
        active = this;
    }
    m_previous = qInstallMessageHandler(&backendtest::LogCapture::handler);
}

backendtest::LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    QMutexLocker locker(&captureLock);
    active = nullptr;
}

void backendtest::LogCapture::handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    QMutexLocker locker(&captureLock);
    if (active == nullptr) {
        return;
    }
    active->m_messages.append({type, message});
}

QStringList backendtest::LogCapture::lines() const
{
    QMutexLocker locker(&captureLock);
    QStringList out;
    for (const auto& message : m_messages) {
        out.append(message.second);
    }
    return out;
}

int backendtest::LogCapture::count(QtMsgType type, const QString& text) const
{
    QMutexLocker locker(&captureLock);
    int n = 0;
    for (const auto& message : m_messages) {
        // Matching is by substring, so an empty text counts every message of the type.
        n += message.first == type && message.second.contains(text) ? 1 : 0;
    }
    return n;
}

bool backendtest::LogCapture::contains(const QString& text) const
{
    const QStringList all = lines();
    for (const QString& line : all) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}
