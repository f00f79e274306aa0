// The managed stream child, launcher side: its start (host snapshot, command
// line, environment, log file), the commands written to its standard input,
// the reader of its marker lines and its stop. Main thread; the process
// notifications arrive through the Qt events the pump delivers.

#include "frontend/slintfrontend.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "frontend/managedstreamlaunch.h"
#include "frontend/managedstreamprotocol.h"
#include "platform/childprocess.h"
#include "platform/executable.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "shell/datapaths.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <utility>

namespace P = ManagedStreamProtocol;

namespace {

// How long a child may take to end after "STOP" before it is killed; detaching
// the virtual USB devices from the remote PC takes the longer time.
constexpr int kStopTimeoutMs = 8000;
constexpr int kStopTimeoutVirtualUsbMs = 55000;

}

void SlintFrontend::startManagedStream(const QString& hostId, const QString& appName, bool useVirtualUsb)
{
    const auto host = findComputer(hostId);
    if (!host) {
        showMessage(QStringLiteral("error"), QStringLiteral("선택한 원격 PC를 찾을 수 없습니다."), QString());
        return;
    }

    auto* process = new QProcess(this);
    QString warning;
    std::unique_ptr<QTemporaryDir> snapshotDir = ManagedStreamLaunch::writeHostSnapshot(*host, &warning);
    if (!snapshotDir) {
        qWarning().noquote() << warning;
        showMessage(QStringLiteral("error"), QStringLiteral("원격 PC 연결 정보를 준비하지 못했습니다."), QString());
        delete process;
        return;
    }
    const QString snapshotPath = ManagedStreamLaunch::snapshotFilePath(*snapshotDir);
    // holdSnapshotDir: the connection owns the directory; it goes (and the
    // snapshot with it) when the process object is destroyed.
    const std::shared_ptr<QTemporaryDir> heldDir(std::move(snapshotDir));
    connect(process, &QObject::destroyed, this, [heldDir] {});

    launchInProgress = true;
    streamStopRequested = false;
    streamReady = false;
    streamReconnecting = false;
    hideWindowWhenStreamShows = false;
    streamReconnectRequested = false;
    streamRebootRequested = false;
    streamStopWhileStarting = false;
    streamHeldForQuestion = false;
    streamHost = hostId;
    streamApp = appName;
    streamUsesVirtualUsb = useVirtualUsb;
    streamOutputBuffer.clear();
    streamErrorMessage.clear();
    skipPartialStreamLine = false;
    lastSentRemainingMinutes = -2;
    resetUsbState();
    usbSessionActive = useVirtualUsb;

    // The child loads the preferences from the same store when it starts.
    preferences->forceUsbIpInput = useVirtualUsb;
    preferences->save();

    if (hostPollingActive) {
        computerManager->stopPollingAsync();
        hostPollingActive = false;
    }

    streamProcess = process;

    ManagedStreamLaunch::ChildEnvironment childEnvironment;
    childEnvironment.snapshotPath = snapshotPath;
    childEnvironment.accountProfile = preferences->lineageClassicAccount;
    childEnvironment.roomRebootAvailable = matchesActiveAssignment(hostId);
    childEnvironment.virtualUsb = useVirtualUsb;
    process->setProcessEnvironment(
        ManagedStreamLaunch::environment(QProcessEnvironment::systemEnvironment(), childEnvironment));
    // The stream program itself, not this one, which would only turn into it.
    process->setProgram(platform::streamProgram());
    process->setArguments(ManagedStreamLaunch::arguments(hostId, appName));
    process->setWorkingDirectory(QDir::currentPath());
    // Appended, not truncated: a child started within the same second as the
    // previous one (a quick reconnect) must not erase that one's log.
    process->setStandardErrorFile(
        ManagedStreamLaunch::logFilePath(DataPaths::logDirectory(), QDateTime::currentSecsSinceEpoch()),
        QIODevice::Append);

    // The stream ends with the launcher, also when the launcher crashes or is
    // killed while the child no longer reads its commands.
    platform::endWithThisProcess(*process);
    connect(process, &QProcess::readyReadStandardOutput, this, &SlintFrontend::readStreamProcessOutput);
    connect(process, &QProcess::started, this, [this, process] {
        if (process == streamProcess) {
            sendSessionIdentity();
        }
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (process == streamProcess) {
            onStreamProcessError(int(error));
        }
    });
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
        if (process == streamProcess) {
            onStreamProcessFinished(code, int(status));
        }
    });

    qInfo() << "Starting managed stream process for" << hostId << appName << "virtualUsb=" << useVirtualUsb;
    process->start(QIODevice::ReadWrite);

    // A start failure reported at once has run the end handling already; the
    // page it chose stays.
    if (streamProcess != process) {
        return;
    }
    // The control that started the stream (an app tile) has the keys again
    // when it ends. While a dialog or the overlay covers the page (the same
    // stream started again by the exit question's 취소), that is the control
    // the keys go back to when the cover goes, not the cover's own.
    if (ui->keysPlaceBeforeStream.empty() && ui->window) {
        ui->keysPlaceBeforeStream = !ui->keysPlaceBeforeCover.empty() ? ui->keysPlaceBeforeCover
                                                                      : ui->window->window().focusPlace();
    }
    navigate(useVirtualUsb ? QStringLiteral("usb") : QStringLiteral("stream"));
    statusDirty = true;
    pageDirty = true;
}

void SlintFrontend::stopManagedStream()
{
    if (!streamProcess || streamProcess->state() == QProcess::NotRunning || streamStopRequested) {
        return;
    }
    streamStopRequested = true;
    streamStopWhileStarting = streamStarting() || hideWindowWhenStreamShows;
    // A stopped child's window, should it still show, hides nothing.
    hideWindowWhenStreamShows = false;
    streamProcess->write(P::stopLine());
    if (streamUsesVirtualUsb && !closing) {
        setBusyMessage(QStringLiteral("USB 연결을 해제하는 중입니다..."), false);
    }
    const QPointer<QProcess> child = streamProcess;
    QTimer::singleShot(streamUsesVirtualUsb ? kStopTimeoutVirtualUsbMs : kStopTimeoutMs, this,
                       [this, child] { killStreamAfterTimeout(child); });
    statusDirty = true;
}

void SlintFrontend::hideWindowForStream()
{
    hideWindowWhenStreamShows = false;
    mainWindowVisible = false;
    if (ui->window) {
        ui->window->window().hide();
    }
}

bool SlintFrontend::streamStarting() const
{
    return isStreamProcessRunning() && !usbSessionActive && (!streamReady || streamReconnecting);
}

void SlintFrontend::holdStreamForQuestion()
{
    const bool onItsWay = streamStarting() || (isStreamProcessRunning() && hideWindowWhenStreamShows);
    if (!onItsWay || streamStopRequested) {
        return;
    }
    streamHeldForQuestion = true;
    stopManagedStream();
}

void SlintFrontend::endStreamHold(bool stay)
{
    if (!std::exchange(streamHeldForQuestion, false) || !stay) {
        return;
    }
    if (isStreamProcessRunning()) {
        // The stopped child's end starts the same stream again.
        streamReconnectRequested = true;
        statusDirty = true;
        return;
    }
    startManagedStream(streamHost, streamApp, streamUsesVirtualUsb);
}

void SlintFrontend::killStreamAfterTimeout(const QPointer<QProcess>& child)
{
    // Gone or ended: the child stopped in time.
    if (!child || child->state() == QProcess::NotRunning) {
        return;
    }
    qWarning() << "Managed stream did not stop in time; killing it";
    child->kill();
}

bool SlintFrontend::sendToStreamProcess(const QByteArray& json)
{
    if (!isStreamProcessRunning()) {
        return false;
    }
    const QByteArray line = json + '\n';
    return streamProcess->write(line) == line.size();
}

void SlintFrontend::sendSessionIdentity()
{
    const int minutes = loggedIn ? remainingMinutes : -1;
    sendToStreamProcess(P::compactJson(P::sessionIdentityCommand(
        NetworkManager::s_jwt.get(), NetworkManager::s_currentUserName.get(), minutes)));
}

void SlintFrontend::onStreamProcessError(int error)
{
    if (error != QProcess::FailedToStart || !streamProcess) {
        return;
    }
    const QString text = streamProcess->errorString();
    qWarning().noquote() << "Stream process failed to start:" << text;
    streamErrorMessage = P::cutText(text);
    onStreamFinished(-1, true);
}

void SlintFrontend::onStreamProcessFinished(int exitCode, int exitStatus)
{
    onStreamFinished(exitCode, exitStatus == QProcess::CrashExit);
}

void SlintFrontend::readStreamProcessOutput()
{
    if (!streamProcess) {
        return;
    }
    streamOutputBuffer.append(streamProcess->readAllStandardOutput());
    const QList<QByteArray> lines = P::takeOutputLines(streamOutputBuffer, skipPartialStreamLine);
    for (const QByteArray& line : lines) {
        const P::MarkerLine marker = P::classifyLine(line);
        switch (marker.marker) {
        case P::Marker::UsbState:
            applyStreamUsbState(marker.payload);
            break;
        case P::Marker::StreamError:
            if (const std::optional<QString> message = P::parseStreamError(marker.payload)) {
                streamErrorMessage = *message;
            }
            break;
        case P::Marker::UsbStarted:
            if (usbSessionActive) {
                resetUsbState();
                if (currentPage == QLatin1String("settings")) {
                    settingsReturnPage = QStringLiteral("stream");
                } else {
                    navigate(QStringLiteral("stream"));
                }
            }
            break;
        case P::Marker::Ready: {
            streamReady = true;
            streamReconnecting = false;
            launchInProgress = false;
            if (usbSessionActive || currentPage == QLatin1String("usb")) {
                resetUsbState();
                navigate(QStringLiteral("stream"));
            }
            const bool windowVisible = ui->window && ui->window->window().isVisible();
            // A child asked to stop is on its way out: the launcher's window
            // stays (and keeps its question, if one is open).
            if ((mainWindowVisible || windowVisible) && !streamStopRequested) {
                windowHiddenForStream = true;
                // The stream's window comes after this marker: until it
                // shows, the launcher's window says what is happening.
                if (sessionWindowActive) {
                    hideWindowForStream();
                } else {
                    hideWindowWhenStreamShows = true;
                }
            }
            mainWindowVisible = false;
            networkManager.reportWindowState(false, sessionWindowActive);
            break;
        }
        case P::Marker::Visible:
            sessionWindowActive = true;
            if (hideWindowWhenStreamShows) {
                hideWindowForStream();
            }
            networkManager.reportWindowState(mainWindowVisible, true);
            break;
        case P::Marker::Hidden:
            sessionWindowActive = false;
            networkManager.reportWindowState(mainWindowVisible, false);
            break;
        case P::Marker::Reconnecting:
            sessionWindowActive = false;
            // The stream's window has closed: the launcher's window says
            // that the stream reconnects (and offers to cancel) until the
            // new stream shows or the child ends.
            streamReconnecting = true;
            hideWindowWhenStreamShows = false;
            if (windowHiddenForStream && ui->window) {
                windowHiddenForStream = false;
                ui->window->window().show();
            }
            networkManager.reportWindowState(mainWindowVisible, false);
            setBusyMessage(QStringLiteral("원격 세션에 다시 연결하는 중입니다..."), true);
            break;
        case P::Marker::RebootRequest:
            // Signed in, not closing and an assignment of this very host: the
            // assignment test covers those.
            if (streamReady && !streamStopRequested && !streamReconnectRequested && !streamHost.isEmpty()
                && matchesActiveAssignment(streamHost)) {
                streamRebootRequested = true;
            }
            break;
        case P::Marker::Ended:
            sessionWindowActive = false;
            networkManager.reportWindowState(mainWindowVisible, false);
            break;
        case P::Marker::Other:
            break;
        }
    }
    statusDirty = true;
}
