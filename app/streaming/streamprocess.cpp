/*
 * Drives one run of the stream process: a start wait on the main event loop (the launcher path,
 * which finds the host and app itself, or the managed path, which waits for the session identity
 * and then starts from the host snapshot), then the virtual-USB phase of managed runs, then the
 * streaming passes, then a shutdown that reports and tears down. StreamDriver holds the state
 * every phase shares; its currentWait points at the loop a stop must end: mainWait during the
 * start wait, the phase's loop during the USB phase, and none during the passes. In a managed run
 * a timer polls the parent's commands, and a stop line or a broken pipe ends the run through
 * stop(). Dialogs run as separate prompt processes whose exit codes feed back into the waiting
 * loop.
 */
#include "streaming/streamprocess.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "backend/requestcancel.h"
#include "core/socketerrors.h"
#include "platform/consoletext.h"
#include "streaming/startstream.h"
#include "platform/parentpipe.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"
#include "streaming/streamprocess_p.h"
#include "streaming/streamrecoveryprompt.h"
#include "streaming/virtualusbphase.h"

#include <QCoreApplication>
#include <QDebug>
#include <QReadLocker>
#include <QThreadPool>

namespace {

// Poll interval, in ms, of the timer that pumps the parent's commands in a managed run.
constexpr int kInputPollMs = 50;
// How long the snapshot start waits for the session-identity command before failing; the failure
// is skipped if the identity arrived or a stop was requested.
constexpr int kIdentityWaitMs = 5000;
// Grace given to a killed quit prompt to exit after the start wait.
constexpr int kQuitPromptKillWaitMs = 1000;

// Texts of the stream process in the catalogue context "QObject".
struct ObjectText {
    Q_DECLARE_TR_FUNCTIONS(QObject)
};

bool isManagedStream()
{
    // Only the exact value "1" marks the managed child; an unset variable or any other value means
    // a run by hand.
    return qgetenv("KIVO_SLINT_MANAGED_STREAM") == "1";
}

// The user's sentence for the socket error a connection stage failed with;
// empty for a code that names no cause a user can act on.
QString stageFailureCause(int errorCode)
{
    // Several codes share one sentence; a code missing here yields an empty string, so
    // formatStageFailedMessage adds no cause line.
    switch (errorCode) {
    case SOCKERR_CONNREFUSED:
        return QStringLiteral("PC가 연결을 거부했습니다. PC에서 스트리밍 서비스가 실행 중인지 확인한 뒤 다시 "
                              "시도해주세요.");
    case SOCKERR_TIMEDOUT:
        return QStringLiteral("PC가 응답하지 않습니다. PC와 네트워크 상태를 확인한 뒤 다시 시도해주세요.");
    case SOCKERR_CONNRESET:
    case SOCKERR_CONNABORTED:
        return QStringLiteral("PC가 연결을 끊었습니다. 잠시 후 다시 시도해주세요.");
    case SOCKERR_NETDOWN:
    case SOCKERR_NETUNREACH:
    case SOCKERR_HOSTDOWN:
    case SOCKERR_HOSTUNREACH:
        return QStringLiteral("PC에 연결할 수 없습니다. PC가 켜져 있고 네트워크에 연결되어 있는지 확인해주세요.");
    case SOCKERR_HOST_NOT_FOUND:
    case SOCKERR_NO_DATA:
        return QStringLiteral("PC의 주소를 찾지 못했습니다. 잠시 후 다시 시도해주세요.");
    default:
        return QString();
    }
}

// A run started by hand also says on its console what its dialogs show.
void echoToConsole(bool managed, FILE* stream, const QString& text)
{
    // A managed run keeps standard output for marker lines, so only a run by hand echoes.
    if (!managed) {
        platform::writeConsoleText(stream, text + QLatin1Char('\n'));
    }
}

}

// The passes name a session's host by its record's uuid.
QString streamPassHostUuid(const Session& session)
{
    NvComputer* computer = session.computer();
    // A session without a host record gives an empty uuid to setRoomRebootComputer.
    if (computer == nullptr) {
        return {};
    }
    // Read under the record's lock, the same lock the snapshot start writes under.
    QReadLocker locker(&computer->lock);
    return computer->uuid;
}

QString formatStageFailedMessage(const QString& stage, int errorCode, const QString& failingPorts)
{
    // The stage is looked up in the "ConnectionStage" catalogue. E.g. a refused connection gives
    // its cause sentence, a newline, then "Starting <stage> failed: Error <code>", then a blank
    // line and the firewall hint when failingPorts is non-empty.
    QString text = ObjectText::tr("Starting %1 failed: Error %2")
                       .arg(QCoreApplication::translate("ConnectionStage", stage.toUtf8().constData()))
                       .arg(errorCode);
    const QString cause = stageFailureCause(errorCode);
    if (!cause.isEmpty()) {
        text = cause + QLatin1Char('\n') + text;
    }
    if (!failingPorts.isEmpty()) {
        text += QStringLiteral("\n\n") + ObjectText::tr("Check your firewall and port forwarding rules for port(s): %1")
                                             .arg(failingPorts);
    }
    return text;
}

StreamDriver::StreamDriver()
    : hostRequests(std::make_shared<RequestCancel>())
{
    // Until a phase installs its own loop, a stop ends the start wait.
    currentWait = &mainWait;
    pump = [this] { pumpParentCommands(); };
    killBusyPrompt = [this] { killRecoveryPromptProcess(); };
    showBusyNotice = [this](const QString& text) { showStreamBusyDialog(text); };
    showTrayMessage = [](const QString& title, const QString& message, const QString& level) {
        return NetworkManager::showStandaloneTrayMessage(title, message, level);
    };
    // Read from the environment each time a pass asks, so every session checks it afresh.
    roomRebootAvailable = [] { return qgetenv("KIVO_ROOM_REBOOT_AVAILABLE") == "1"; };
}

StreamDriver::~StreamDriver() = default;

void StreamDriver::stop()
{
    // Set first, so handlers run by the calls below, and any nested loops, already see the stop.
    stopRequested = true;
    hostRequests->cancel();
    if (hostManager != nullptr) {
        hostManager->cancelHostRequests();
    }
    if (usbManager != nullptr) {
        usbManager->setShuttingDown();
    }
    // stopRunningSession exists only while a session's loop runs; between passes there is nothing
    // to end.
    if (sessionRunning && stopRunningSession) {
        stopRunningSession();
    }
    // Null during the passes, where the session's own loop is ended through requestStop instead.
    if (currentWait != nullptr) {
        currentWait->quit();
    }
}

void StreamDriver::pumpParentCommands()
{
    // Also called through `pump` while a session runs; after a stop nothing more is read.
    if (!managed || stopRequested) {
        return;
    }
    const StreamProtocol::StdinLines read = StreamProtocol::readStdinLines(input);
    if (read.brokenPipe) {
        qInfo() << "The launcher closed the command pipe; stopping";
        stop();
        return;
    }
    // Stop lines are looked for in the whole batch first, so a stop queued behind other commands
    // wins before any of them runs.
    for (const QByteArray& line : read.lines) {
        if (StreamProtocol::isStopLine(line)) {
            qInfo() << "The launcher asked the stream to stop";
            stop();
            return;
        }
    }
    for (const QByteArray& line : read.lines) {
        // A command below may run nested loops in which a stop arrives.
        if (stopRequested) {
            return;
        }
        const QJsonObject command = StreamProtocol::commandObject(line);
        const QString type = StreamProtocol::commandType(command);
        // Applied once: pendingSnapshotStart is emptied here, so a later identity line is not
        // applied again and, with a USB handler installed, goes to that handler like any unknown
        // command.
        if (type == QLatin1String("session-identity") && pendingSnapshotStart) {
            NetworkManager::setSessionIdentity(command.value(QLatin1String("token")).toString(),
                                               command.value(QLatin1String("userName")).toString(),
                                               command.value(QLatin1String("minutes")).toInt(-1));
            identityReceived = true;
            std::function<void()> start = std::move(pendingSnapshotStart);
            pendingSnapshotStart = nullptr;
            // Scheduled with a zero timer so the start runs from the main loop, not inside this
            // pump.
            QTimer::singleShot(0, &mainWait, start);
        }
        else if (type == QLatin1String("remaining-time")) {
            // -1 when "minutes" is absent or not a number.
            NetworkManager::setSessionRemainingTime(command.value(QLatin1String("minutes")).toInt(-1));
        }
        else if (type == QLatin1String("notification")) {
            const QString title = command.value(QLatin1String("title")).toString();
            const QString message = command.value(QLatin1String("message")).toString();
            const QString level = command.value(QLatin1String("level")).toString();
            if (!Session::queueInStreamNotification(title, message, level)) {
                NetworkManager::showStandaloneTrayMessage(title, message, level);
            }
        }
        else if (usbCommandHandler) {
            // Every other type, unknown ones included, goes to the USB phase; the handler is set
            // only while runVirtualUsbPhase runs.
            usbCommandHandler(command);
        }
    }
}

void StreamDriver::killRecoveryPromptProcess()
{
    QProcess* prompt = busyPrompt.data();
    if (prompt == nullptr) {
        return;
    }
    // The pointer is cleared and the signals to mainWait are cut before the kill, so the finished
    // handler never runs for a prompt ended on purpose.
    busyPrompt = nullptr;
    QObject::disconnect(prompt, nullptr, &mainWait, nullptr);
    prompt->kill();
    prompt->deleteLater();
}

void StreamDriver::showStreamBusyDialog(const QString& text)
{
    // A managed child shows no busy prompt and echoes nothing.
    if (managed) {
        return;
    }
    echoToConsole(managed, stdout, text);
    // At most one busy prompt at a time: the previous one is killed before a new one starts.
    killRecoveryPromptProcess();
    auto* prompt = new QProcess(&mainWait);
    busyPrompt = prompt;
    QObject::connect(prompt, &QProcess::finished, &mainWait, [this, prompt](int exitCode, QProcess::ExitStatus status) {
        prompt->deleteLater();
        // Keeps a late finish of an older prompt from clearing a newer prompt's pointer.
        if (busyPrompt == prompt) {
            busyPrompt = nullptr;
        }
        if (status == QProcess::NormalExit && exitCode == kPromptDismissed) {
            stop();
            // A dismiss after the start wait, with no session running, has
            // nothing else to end.
            if (!sessionRunning) {
                mainWait.quit();
            }
        }
    });
    launchStreamRecoveryPrompt(prompt, QStringLiteral("KiVO"), text, QString(), ObjectText::tr("Cancel"), nullptr, true,
                               false);
}

void StreamDriver::showQuitAppPrompt(const QString& appName, std::function<void()> quit)
{
    // One quit question per run: a pending prompt or an accepted answer turns later requests into
    // no-ops.
    if (quitPrompt != nullptr || quitAccepted) {
        return;
    }
    const QString question =
        ObjectText::tr("Are you sure you want to quit %1? Any unsaved progress will be lost.").arg(appName);
    echoToConsole(managed, stdout, question);
    killRecoveryPromptProcess();
    auto* prompt = new QProcess(&mainWait);
    quitPrompt = prompt;
    QObject::connect(prompt, &QProcess::finished, &mainWait,
                     [this, prompt, appName, quit](int exitCode, QProcess::ExitStatus status) {
                         prompt->deleteLater();
                         if (quitPrompt == prompt) {
                             quitPrompt = nullptr;
                         }
                         handleQuitAppPromptResult(exitCode, status, appName, quit);
                     });
    // A prompt that cannot start would leave the start wait with no way out, so that failure ends
    // the wait.
    QObject::connect(prompt, &QProcess::errorOccurred, &mainWait, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            mainWait.quit();
        }
    });
    launchStreamRecoveryPrompt(prompt, ObjectText::tr("Quit running app"), question, ObjectText::tr("Yes"), ObjectText::tr("No"),
                               nullptr, false, false);
}

void StreamDriver::handleQuitAppPromptResult(int exitCode, QProcess::ExitStatus status, const QString& appName,
                                             const std::function<void()>& quit)
{
    if (status == QProcess::NormalExit && exitCode == kPromptAccepted) {
        // The wait keeps running after quit(); it ends when the session is created, the start
        // fails, or a stop comes.
        quitAccepted = true;
        showStreamBusyDialog(ObjectText::tr("Quitting %1...").arg(appName));
        quit();
        return;
    }
    // Any other outcome ends the start wait with no session, so the run exits 1, except a dismiss,
    // which stops the run and exits 0.
    if (status == QProcess::NormalExit && exitCode == kPromptDismissed) {
        stop();
    }
    mainWait.quit();
}

void StreamDriver::createStreamSession(const NvApp& app)
{
    if (!stopRequested) {
        // The old session is destroyed before the new one is built; under a stop none is built,
        // but the wait still ends.
        session.reset();
        session = std::make_unique<Session>(host.get(), app, preferences);
    }
    mainWait.quit();
}

void StreamDriver::fail(const QString& text)
{
    // The result is not set here: it follows later from the session being absent.
    errorText = text;
    mainWait.quit();
}

namespace {

void startLauncherPath(StreamDriver& d)
{
    d.hostManager = std::make_unique<ComputerManager>(d.preferences);
    d.launcher = std::make_unique<StreamStart>(d.hostArgument, d.appArgument,
                                                            d.preferences);
    StreamStart* launcher = d.launcher.get();
    QObject::connect(launcher, &StreamStart::searchingComputer, &d.mainWait, [&d] {
        d.showStreamBusyDialog(QCoreApplication::translate("CliStartStreamSegue", "Establishing connection to PC..."));
    });
    QObject::connect(launcher, &StreamStart::searchingApp, &d.mainWait, [&d] {
        d.showStreamBusyDialog(QCoreApplication::translate("CliStartStreamSegue", "Loading app list..."));
    });
    QObject::connect(launcher, &StreamStart::sessionCreated, &d.mainWait,
                     [&d](const QString&, Session* session) {
                         // The session arrives as a raw pointer; d.session takes ownership.
                         d.session.reset(session);
                         d.mainWait.quit();
                     });
    QObject::connect(launcher, &StreamStart::failed, &d.mainWait,
                     [&d](const QString& text) { d.fail(text); });
    QObject::connect(launcher, &StreamStart::appQuitRequired, &d.mainWait,
                     [&d, launcher](const QString& appName) {
                         d.showQuitAppPrompt(appName, [launcher] { launcher->quitRunningApp(); });
                     });
    // A zero timer defers execute until mainWait.exec() runs, so its signals can quit that loop.
    QTimer::singleShot(0, &d.mainWait, [&d, launcher] { launcher->execute(d.hostManager.get()); });
}

void afterStartWait(StreamDriver& d)
{
    if (d.busyPrompt != nullptr) {
        d.killRecoveryPromptProcess();
    }
    if (QProcess* prompt = d.quitPrompt.data()) {
        // Disconnected first so its handler can neither quit the running app nor stop the run once
        // the wait is over.
        QObject::disconnect(prompt, nullptr, &d.mainWait, nullptr);
        prompt->kill();
        prompt->waitForFinished(kQuitPromptKillWaitMs);
    }
    if (d.hostManager != nullptr) {
        // Blocks until every task in the global thread pool has finished.
        QThreadPool::globalInstance()->waitForDone();
    }
}

void runVirtualUsbPhase(StreamDriver& d)
{
    d.usbManager = createUsbIpPhaseManager();
    VirtualUsbPhase phase(*d.usbManager, d.interactiveUsb, d.stopRequested, d.writeLine);
    // The phase is a local: currentWait and usbCommandHandler refer to it and are cleared before
    // it goes out of scope.
    d.currentWait = &phase.waitLoop();
    d.usbCommandHandler = [&phase](const QJsonObject& command) { phase.handleUsbCommand(command); };
    const QString failure = phase.run(d.session->computer());
    d.usbCommandHandler = nullptr;
    d.currentWait = nullptr;
    // A failed phase drops the session, so no pass runs and the run exits 1 with the failure;
    // under a stop the failure is ignored.
    if (!d.stopRequested && !failure.isEmpty()) {
        d.errorText = failure;
        d.session.reset();
    }
}

void showFinalErrorDialog(const QString& text)
{
    QProcess prompt;
    launchStreamRecoveryPrompt(&prompt, ObjectText::tr("Streaming error"), text, ObjectText::tr("OK"), QString(), nullptr, false,
                               false);
    // Blocks until the dialog closes; a prompt that cannot start returns at once.
    if (prompt.waitForStarted()) {
        prompt.waitForFinished(-1);
    }
}

}

void selectStreamProfile(StreamingPreferences* preferences)
{
    // Only a managed child takes the account from the environment; a run by hand keeps the
    // preferences as they are.
    if (isManagedStream()) {
        preferences->setLineageClassicAccount(QString::fromUtf8(qgetenv("KIVO_RIZEDED_ARAZADE_ACCOUNT")));
    }
}

int runStandaloneStream(const QString& host, const QString& app)
{
    // A launcher that went away must not end us before the clean-up.
    platform::ignoreBrokenPipeSignal();

    // Tests only: how long a launch warning that was shown holds the start.
    bool holdGiven = false;
    const int holdMs = qEnvironmentVariableIntValue("KIVO_TEST_LAUNCH_WARNING_MS", &holdGiven);
    // An unset, unparsable or negative value keeps the default timings.
    if (holdGiven && holdMs >= 0) {
        SessionTimings timings = Session::timings();
        timings.launchWarningMs = holdMs;
        Session::setTimings(timings);
    }

    StreamDriver d;
    d.preferences = StreamingPreferences::get();
    const bool managed = isManagedStream();
    d.hostArgument = host;
    d.appArgument = app;

    const QByteArray usb = qgetenv("KIVO_SLINT_STREAM_USB");
    d.managed = managed;
    // USB modes need a managed run: "interactive" also means virtual; any other value means
    // neither.
    d.interactiveUsb = managed && usb == "interactive";
    d.virtualUsb = managed && (usb == "interactive" || usb == "virtual");
    if (managed) {
        platform::moveCommandPipeOffStandardInput();
        d.preferences->forceUsbIpInput = d.virtualUsb;
        QObject::connect(&d.inputTimer, &QTimer::timeout, &d.mainWait, [&d] { d.pumpParentCommands(); });
        d.inputTimer.start(kInputPollMs);
    }
    const QString snapshotPath = qEnvironmentVariable("KIVO_SLINT_STREAM_HOST_SNAPSHOT");

    // The snapshot start needs both a managed run and a snapshot path; otherwise the launcher path
    // finds the host itself.
    if (!managed || snapshotPath.isEmpty()) {
        startLauncherPath(d);
    }
    else {
        d.pendingSnapshotStart = [&d, snapshotPath] { startFromHostSnapshot(d, snapshotPath); };
        QTimer::singleShot(kIdentityWaitMs, &d.mainWait, [&d] {
            if (!d.identityReceived && !d.stopRequested) {
                d.fail(ObjectText::tr("The session information did not arrive."));
            }
        });
    }
    // Ends with a session, with an error through fail(), or with a stop.
    d.mainWait.exec();
    afterStartWait(d);

    if (d.session != nullptr && !d.stopRequested && d.virtualUsb) {
        runVirtualUsbPhase(d);
    }
    d.currentWait = nullptr;

    // 0 when a session exists or a stop was asked, else 1 for a start that produced no session;
    // the passes may change it.
    d.result = (d.session != nullptr || d.stopRequested) ? 0 : 1;
    runStreamPasses(d, d.session);

    if (d.usbManager != nullptr) {
        d.usbManager->detachVirtualUsb();
        d.usbManager->disconnectAll();
    }
    if (!d.errorText.isEmpty()) {
        qWarning().noquote() << d.errorText;
        // The parent hears the error only when it did not stop the run; the ended marker follows
        // in every case and writes nothing when not managed.
        if (d.managed && !d.stopRequested) {
            d.writeLine(StreamProtocol::errorLine(d.errorText));
        }
    }
    d.writeLine(StreamProtocol::kEndedMarker);
    if (!d.managed && !d.errorText.isEmpty()) {
        echoToConsole(d.managed, stderr, d.errorText);
        showFinalErrorDialog(d.errorText);
    }

    // The timer stops first so no pump runs during teardown; the session goes before the host it
    // was built on.
    d.inputTimer.stop();
    d.usbManager.reset();
    d.session.reset();
    d.host.reset();
    d.launcher.reset();
    d.hostManager.reset();
    d.pendingSnapshotStart = nullptr;
    d.usbCommandHandler = nullptr;
    // A stop always exits 0, whatever the passes set.
    return d.stopRequested ? 0 : d.result;
}
