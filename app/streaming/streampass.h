#pragma once

// The streaming passes of the stream process: one session after the other
// (a reconnect request hands over to a fresh session) until none is left or a
// stop was requested. Written against the session's signals and calls only,
// so that the rules of the passes can be run with a scripted session.

#include "platform/memory.h"
#include "streaming/streamprotocol.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QWindow;

// What the passes share with the rest of the driver. Main thread, except
// `writeLine`, which the direct handlers call on the session's threads.
struct StreamPassState {
    bool managed = false;
    bool stopRequested = false;
    bool sessionRunning = false;
    bool sessionFinished = false;
    bool reconnectRequested = false;
    int result = 0;
    QString errorText;

    // Writes one marker line (nothing when not managed).
    std::function<void(const QByteArray&)> writeLine = StreamProtocol::writeManagedStreamLine;
    // The parent-command pump the session calls while its loop runs.
    std::function<void()> pump;
    std::function<void()> killBusyPrompt;
    std::function<void(const QString&)> showBusyNotice;
    // True when the notice was shown (not only logged).
    std::function<bool(const QString&, const QString&, const QString&)> showTrayMessage;
    // Whether the room reboot is offered for the next session.
    std::function<bool()> roomRebootAvailable;
    // Set while a session's loop runs: asks it to end.
    std::function<void()> stopRunningSession;
};

// "Starting %1 failed: Error %2", behind the cause in a sentence of its own
// where the error code tells one (a refused connection, no answer, ...),
// with the firewall hint when ports failed.
QString formatStageFailedMessage(const QString& stage, int errorCode, const QString& failingPorts);

// Runs `session` and the sessions that replace it. The caller has set the
// result already. SessionT offers the signals stageStarting, stageFailed,
// connectionStarted, streamingWindowVisibleChanged, displayLaunchError,
// displayLaunchWarning, sessionFinished, readyForDeletion, reconnectRequested,
// roomRebootRequested and showTrayMessage, and execWithEventPump,
// requestStop, createReconnectSession, setRoomRebootComputer,
// launchWarningNotShown, reconnectPending and asyncConnectSuccess;
// streamPassHostUuid(const SessionT&) names its host.
template <class SessionT>
void runStreamPasses(StreamPassState& state, std::unique_ptr<SessionT>& session)
{
    while (session != nullptr && !state.stopRequested) {
        state.sessionFinished = false;
        state.reconnectRequested = false;
        QEventLoop sessionWait;
        SessionT* current = session.get();

        if (state.managed && state.roomRebootAvailable && state.roomRebootAvailable()) {
            current->setRoomRebootComputer(streamPassHostUuid(*current));
            QObject::connect(current, &SessionT::roomRebootRequested, current,
                             [&state] { state.writeLine(StreamProtocol::kRebootRequestMarker); },
                             Qt::DirectConnection);
        }
        QObject::connect(current, &SessionT::connectionStarted, current,
                         [&state] { state.writeLine(StreamProtocol::kReadyMarker); }, Qt::DirectConnection);
        QObject::connect(current, &SessionT::connectionStarted, &sessionWait, [&state] { state.killBusyPrompt(); });
        QObject::connect(current, &SessionT::stageStarting, &sessionWait, [&state](const QString& stage) {
            state.showBusyNotice(QCoreApplication::translate("StreamSegue", "Starting %1...")
                                     .arg(QCoreApplication::translate("ConnectionStage", stage.toUtf8().constData())));
        });
        // The parent hears of a reconnection before the stream's window
        // closes, so that its own window can take over at once; the session's
        // clean-up announces one that came before the window showed.
        const auto reconnectAnnounced = std::make_shared<std::atomic<bool>>(false);
        const auto announceReconnect = [&state, reconnectAnnounced] {
            if (!reconnectAnnounced->exchange(true)) {
                state.writeLine(StreamProtocol::kReconnectingMarker);
            }
        };
        QObject::connect(current, &SessionT::streamingWindowVisibleChanged, current,
                         [&state, current, announceReconnect](bool visible) {
                             if (!visible && current->reconnectPending()) {
                                 announceReconnect();
                             }
                             state.writeLine(visible ? StreamProtocol::kVisibleMarker
                                                     : StreamProtocol::kHiddenMarker);
                         },
                         Qt::DirectConnection);
        QObject::connect(current, &SessionT::displayLaunchError, &sessionWait, [&state](const QString& text) {
            state.errorText = text;
            state.result = 1;
        });
        // A warning nothing showed does not hold the start.
        QObject::connect(current, &SessionT::displayLaunchWarning, &sessionWait, [&state, current](const QString& text) {
            if (!state.showTrayMessage(QStringLiteral("KiVO"), text, QStringLiteral("warning"))) {
                current->launchWarningNotShown();
            }
        });
        QObject::connect(current, &SessionT::stageFailed, &sessionWait,
                         [&state](const QString& stage, int errorCode, const QString& failingPorts) {
                             state.errorText = formatStageFailedMessage(stage, errorCode, failingPorts);
                             state.result = 1;
                         });
        QObject::connect(current, &SessionT::sessionFinished, &sessionWait, [&state](int, int errorCode) {
            if (errorCode != 0 && state.result == 0) {
                state.result = 2;
            }
        });
        QObject::connect(current, &SessionT::showTrayMessage, &sessionWait,
                         [&state](const QString& title, const QString& message, const QString& level) {
                             state.showTrayMessage(title, message, level);
                         });
        QObject::connect(current, &SessionT::reconnectRequested, &sessionWait, [&state, announceReconnect] {
            state.reconnectRequested = true;
            announceReconnect();
        });
        QObject::connect(current, &SessionT::readyForDeletion, &sessionWait, [&state, &sessionWait] {
            state.sessionFinished = true;
            sessionWait.quit();
        });

        state.sessionRunning = true;
        state.stopRunningSession = [current] { current->requestStop(); };
        current->execWithEventPump(nullptr, state.pump);
        state.stopRunningSession = nullptr;
        state.sessionRunning = false;
        state.killBusyPrompt();
        if (!state.sessionFinished) {
            sessionWait.exec();
        }
        // A start that failed before it could say why still fails the run.
        if (!current->asyncConnectSuccess() && !state.stopRequested && state.result == 0) {
            state.errorText = QCoreApplication::translate("QObject", "Failed to start the stream");
            state.result = 1;
        }

        std::unique_ptr<SessionT> next;
        if (state.reconnectRequested && !state.stopRequested) {
            next.reset(current->createReconnectSession());
            state.errorText.clear();
            state.result = 0;
        }
        session = std::move(next);
        // The session and its threads are gone: what they freed goes back
        // to the system rather than staying in the process for good.
        platform::releaseFreedHeapMemory();
    }
}
