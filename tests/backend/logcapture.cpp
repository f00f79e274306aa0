#include "logcapture.h"

namespace {

backendtest::LogCapture* active = nullptr;

}

backendtest::LogCapture::LogCapture()
{
    active = this;
    m_previous = qInstallMessageHandler(&backendtest::LogCapture::handler);
}

backendtest::LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    active = nullptr;
}

void backendtest::LogCapture::handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (active == nullptr) {
        return;
    }
    QMutexLocker locker(&active->m_lock);
    active->m_messages.append({type, message});
}

QStringList backendtest::LogCapture::lines() const
{
    QMutexLocker locker(&m_lock);
    QStringList out;
    for (const auto& message : m_messages) {
        out.append(message.second);
    }
    return out;
}

int backendtest::LogCapture::count(QtMsgType type, const QString& text) const
{
    QMutexLocker locker(&m_lock);
    int n = 0;
    for (const auto& message : m_messages) {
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
