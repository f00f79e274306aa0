/*
 * Plays one scripted session per `execWithEventPump` call. Each run takes the next script from the
 * shared `ScriptBook`, logs what it is asked to do in the book's events, and raises the session
 * signals the script calls for. A connected session can pump the caller's callback and Qt events
 * until `requestStop`. The end-of-session signals come from a separate `std::thread`, which is
 * joined before the call returns. Every session, including reconnect sessions, shares and counts
 * itself in the same book.
 */
#include "scriptedsession.h"

#include <QCoreApplication>
#include <QThread>

#include <thread>

ScriptedSession::ScriptedSession(ScriptBook& book)
    : m_book(book)
{
    // Counts every construction, so a test can see how many reconnect sessions were made.
    m_book.created++;
}

void ScriptedSession::execWithEventPump(QWindow*, std::function<void()> pump)
{
    // An empty script list plays a default `SessionScript`: it connects, raises no error, neither
    // waits nor reconnects.
    const SessionScript script = m_book.scripts.isEmpty() ? SessionScript{} : m_book.scripts.takeFirst();
    m_book.events << QStringLiteral("exec");
    emit stageStarting(QStringLiteral("RTSP handshake"));
    if (!script.launchWarning.isEmpty()) {
        emit displayLaunchWarning(script.launchWarning);
    }
    if (!script.launchError.isEmpty()) {
        emit displayLaunchError(script.launchError);
    }
    if (!script.stageFailure.isEmpty()) {
        emit stageFailed(script.stageFailure, -1, QString());
    }
    // A launch error or stage failure overrides `connects`, so the session only counts as
    // connected when the script raised neither.
    m_connected = script.connects && script.launchError.isEmpty() && script.stageFailure.isEmpty();
    if (m_connected) {
        // Emitting from another thread makes Qt's automatic connections to main-thread receivers
        // queue the call, so it arrives only when events are processed.
        std::thread([this] { emit connectionStarted(); }).join();
        std::thread([this] { emit streamingWindowVisibleChanged(true); }).join();
        if (script.rebootRequest) {
            emit roomRebootRequested();
        }
        // `m_stop` is atomic because `requestStop` can set it from elsewhere. Sending posted
        // events here is what delivers the queued signals while the loop waits.
        while (script.waitForStop && !m_stop.load()) {
            pump();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        pump();
        // A reconnection asked for in the stream window ends the loop.
        m_reconnectPending.store(script.reconnect);
        std::thread([this] { emit streamingWindowVisibleChanged(false); }).join();
    }
    m_reconnectPending.store(script.reconnect);
    // The clean-up runs on a pool thread in the real session.
    const bool reconnect = script.reconnect;
    const int errorCode = script.endErrorCode;
    // A reconnect replaces `sessionFinished` with `reconnectRequested`, and `readyForDeletion`
    // follows in both cases. The port test result is always 0.
    std::thread([this, reconnect, errorCode] {
        if (reconnect) {
            emit reconnectRequested();
        }
        else {
            emit sessionFinished(0, errorCode);
        }
        emit readyForDeletion();
    }).join();
}

void ScriptedSession::requestStop()
{
    m_book.events << QStringLiteral("stop");
    m_stop.store(true);
}

ScriptedSession* ScriptedSession::createReconnectSession()
{
    m_book.events << QStringLiteral("reconnect session");
    // The new session has no parent, so the caller must delete it. It plays the book's next
    // script.
    return new ScriptedSession(m_book);
}

void ScriptedSession::setRoomRebootComputer(const QString& uuid)
{
    m_book.events << QStringLiteral("room reboot for ") + uuid;
}

void ScriptedSession::launchWarningNotShown()
{
    m_book.events << QStringLiteral("warning not shown");
}

QString streamPassHostUuid(const ScriptedSession&)
{
    // The same text for any session.
    return QStringLiteral("0123456789ABCDEF");
}
