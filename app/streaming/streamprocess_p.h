#pragma once

// The stream process driver's state, shared by its parts (start wait, host
// snapshot, virtual-USB phase, streaming passes, shutdown). Main thread.

#include "streaming/streampass.h"
#include "streaming/streamprotocol.h"

#include <QEventLoop>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <functional>
#include <memory>

class ComputerManager;
class RequestCancel;
class NvApp;
class NvComputer;
class Session;
class StreamingPreferences;
class UsbPhaseManager;
class StreamStart;

struct StreamDriver : StreamPassState {
    StreamDriver();
    ~StreamDriver();

    StreamingPreferences* preferences = nullptr;
    // The host and the app the command line names.
    QString hostArgument;
    QString appArgument;
    bool interactiveUsb = false;
    bool virtualUsb = false;
    bool identityReceived = false;
    bool quitAccepted = false;

    std::unique_ptr<Session> session;
    std::unique_ptr<NvComputer> host;
    std::unique_ptr<StreamStart> launcher;
    std::unique_ptr<ComputerManager> hostManager;
    std::unique_ptr<UsbPhaseManager> usbManager;

    QEventLoop mainWait;
    QEventLoop* currentWait = nullptr;
    StreamProtocol::LineSplitter input;
    QTimer inputTimer;
    QPointer<QProcess> busyPrompt;
    QPointer<QProcess> quitPrompt;
    // The host requests of the start wait (the snapshot start's), cancelled
    // by a stop.
    std::shared_ptr<RequestCancel> hostRequests;
    std::function<void()> pendingSnapshotStart;
    std::function<void(const QJsonObject&)> usbCommandHandler;

    // Step P: reads and acts on the parent's commands.
    void pumpParentCommands();
    // The parent, or the user through a dialog, asked the process to end:
    // every later phase is skipped, the running session is asked to stop,
    // the host requests under way are aborted and the current wait ends.
    void stop();
    void showStreamBusyDialog(const QString& text);
    void killRecoveryPromptProcess();
    void showQuitAppPrompt(const QString& appName, std::function<void()> quit);
    void handleQuitAppPromptResult(int exitCode, QProcess::ExitStatus status, const QString& appName,
                                   const std::function<void()>& quit);
    void createStreamSession(const NvApp& app);
    // Quits the main wait loop with `text` as the error.
    void fail(const QString& text);
};

// The managed start from the host snapshot at `path` (runs once, after the
// session identity arrived).
void startFromHostSnapshot(StreamDriver& driver, const QString& path);
