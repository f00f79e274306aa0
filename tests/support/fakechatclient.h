#pragma once

// The fake chat client's IPC socket (tests/fakes/discord_ipc) in a Python
// process: it listens on "discord-ipc-0" in a directory and logs every
// connection, frame and end as one JSON object per line.

#include "support/pythonfake.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class FakeChatClient {
public:
    // `mode`: "ready", "close" or "error" (see the fake). Listens in `dir`, or
    // in a directory of its own when `dir` is empty.
    explicit FakeChatClient(const char* mode, const QString& dir = QString())
        : m_path(dir.isEmpty() ? m_ownDir.path() : dir)
    {
        testfakes::startPythonFake(m_process, QStringLiteral("discord_ipc"),
                                   {QStringLiteral("--dir"), m_path, QStringLiteral("--log"), logPath(),
                                    QStringLiteral("--mode"), QString::fromLatin1(mode)});
        m_listening = testfakes::readFakeLine(m_process, 20000) == "LISTENING";
    }
    ~FakeChatClient()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    FakeChatClient(const FakeChatClient&) = delete;
    FakeChatClient& operator=(const FakeChatClient&) = delete;

    bool listening() const { return m_listening; }
    QString dir() const { return m_path; }
    QString logPath() const { return m_path + QStringLiteral("/chat-events.log"); }

    QList<QJsonObject> events() const
    {
        QList<QJsonObject> result;
        QFile file(logPath());
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (!line.isEmpty()) {
                    result.append(QJsonDocument::fromJson(line).object());
                }
            }
        }
        return result;
    }

private:
    QTemporaryDir m_ownDir;
    QString m_path;
    QProcess m_process;
    bool m_listening = false;
};
