#pragma once

#include <QStringList>
#include <QtGlobal>

// Collects every Qt message of the process while it lives.
namespace backendtest {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
    // Messages of `type` that contain `text`.
    int count(QtMsgType type, const QString& text) const;
    bool contains(const QString& text) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QList<QPair<QtMsgType, QString>> m_messages;
    QtMessageHandler m_previous;
};

} // namespace backendtest
