#include "streaming/promptlauncher.h"

#include "platform/childprocess.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QProcess>

void launchStreamRecoveryPrompt(QProcess* process, const QString& title, const QString& message,
                                const QString& acceptText, const QString& dismissText, const QPoint* position,
                                bool busy, bool scrollable)
{
    QJsonObject request;
    request.insert(QStringLiteral("title"), title);
    request.insert(QStringLiteral("message"), message);
    request.insert(QStringLiteral("accept"), acceptText);
    request.insert(QStringLiteral("dismiss"), dismissText);
    request.insert(QStringLiteral("busy"), busy);
    if (scrollable) {
        request.insert(QStringLiteral("scrollable"), true);
    }
    if (position != nullptr) {
        request.insert(QStringLiteral("x"), position->x());
        request.insert(QStringLiteral("y"), position->y());
    }
    const QByteArray bytes = QJsonDocument(request).toJson(QJsonDocument::Compact);

    // Connected directly: callers may wait for the child without an event loop,
    // and the start notification still arrives during that wait.
    QObject::connect(process, &QProcess::started, process, [process, bytes]() {
        process->write(bytes);
        process->closeWriteChannel();
    });
    // A prompt whose process went away (killed, or crashed) answers nobody:
    // it ends with that process instead of staying on the screen.
    platform::endWithThisProcess(*process);
    process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--stream-recovery")},
                   QIODevice::ReadWrite);
}
