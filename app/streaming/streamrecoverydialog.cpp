/*
 * Places and runs the stream-recovery prompt as a separate process and turns its exit into
 * reconnect or end-stream signals. show picks the texts for a reason, computes the prompt's corner
 * from the stream window and the current screens, and launches a QProcess kept in m_promptProcess.
 * At most one prompt runs, because show first dismisses the previous one. The finish and error
 * handlers receive their own process, so an outdated process is deleted without clearing the
 * current one.
 */
#include "streaming/streamrecoverydialog.h"

#include "streaming/streamrecoveryprompt.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QtDebug>

namespace {

constexpr int kPromptWidth = 380;
constexpr int kPromptHeight = 190;

// Lists the primary screen first, then the others, the order streamRecoveryPromptPosition relies
// on for its fallback.
QList<PromptScreen> currentScreens()
{
    QList<PromptScreen> screens;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (primary != nullptr) {
        screens.append({primary->geometry(), primary->availableGeometry()});
    }
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen != primary) {
            screens.append({screen->geometry(), screen->availableGeometry()});
        }
    }
    return screens;
}

}

QPoint streamRecoveryPromptPosition(const QRect& streamGeometry, const QList<PromptScreen>& screens)
{
    QRect anchor = streamGeometry;
    const PromptScreen* screen = nullptr;
    // The screen holding the window's centre wins first. An invalid rectangle skips both searches
    // and falls back to the first, primary screen.
    if (anchor.isValid()) {
        const QPoint centre = anchor.center();
        for (const PromptScreen& candidate : screens) {
            if (candidate.geometry.contains(centre)) {
                screen = &candidate;
                break;
            }
        }
        if (screen == nullptr) {
            // The screen that shows the largest part of the stream window; a
            // later screen wins only with a strictly larger part.
            qint64 bestArea = 0;
            for (const PromptScreen& candidate : screens) {
                const QRect overlap = candidate.geometry.intersected(anchor);
                const qint64 area = overlap.isEmpty() ? 0 : qint64(overlap.width()) * overlap.height();
                if (area > bestArea) {
                    bestArea = area;
                    screen = &candidate;
                }
            }
        }
    }
    if (screen == nullptr && !screens.isEmpty()) {
        screen = &screens.first();
    }

    QRect bounds;
    if (screen != nullptr) {
        bounds = screen->available;
        // When the chosen screen does not meet the window (an invalid rectangle, or one lying off
        // every screen), the prompt is centred on that screen's available area instead.
        if (!screen->geometry.intersects(anchor)) {
            anchor = bounds;
        }
    }

    // With no screens at all, the window rectangle itself bounds the prompt; if it is invalid too,
    // nothing is clamped.
    const QRect area = bounds.isValid() ? bounds : anchor;
    const QPoint centre = anchor.isValid() ? anchor.center() : area.center();
    int x = centre.x() - kPromptWidth / 2;
    int y = centre.y() - kPromptHeight / 2;
    if (area.isValid()) {
        // qMax is outermost, so the left and top edges stay inside when the area is smaller than
        // the prompt. Example: available area 0,0 1920x1040 and window centre 1900,500 give x =
        // 1710, clamped to 1920 - 380 = 1540, and y = 405.
        x = qMax(area.left(), qMin(x, area.left() + area.width() - kPromptWidth));
        y = qMax(area.top(), qMin(y, area.top() + area.height() - kPromptHeight));
    }
    return {x, y};
}

StreamRecoveryDialog::StreamRecoveryDialog(QObject* parent) : QObject(parent) {}

// Kills a running prompt so it does not outlive its owner.
StreamRecoveryDialog::~StreamRecoveryDialog()
{
    dismiss();
}

void StreamRecoveryDialog::dismiss()
{
    if (m_promptProcess == nullptr) {
        return;
    }
    QProcess* process = m_promptProcess;
    // Cleared before the kill so that no handler running meanwhile treats the process as current.
    m_promptProcess = nullptr;
    // Its exit must never be reported.
    disconnect(process, nullptr, this, nullptr);
    process->kill();
    // deleteLater leaves the deletion to the event loop, so the object stays valid for any of its
    // signals still being delivered.
    process->deleteLater();
}

void StreamRecoveryDialog::show(int reason, const QRect& streamGeometry)
{
    dismiss();
    // Reason 0 only closes the prompt.
    if (reason == 0) {
        return;
    }

    QString title;
    QString message;
    if (reason == 1) {
        title = tr("No video received");
        message = tr("No video has been received from the host. Reconnect to try again, or end the stream.");
    } else if (reason == 3) {
        title = tr("Connection lost");
        message = tr("The connection to the host was lost. Reconnect to try again, or end the stream.");
    } else {
        title = tr("Video stopped");
        message = tr("Video from the host has stopped arriving. Reconnect to try again, or end the stream.");
    }

    const QPoint position = streamRecoveryPromptPosition(streamGeometry, currentScreens());

    auto* process = new QProcess(this);
    m_promptProcess = process;
    // Capturing the pointer lets the handlers tell this process apart from one started by a later
    // show.
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus exitStatus) {
        onPromptFinished(process, exitCode, exitStatus);
    });
    connect(process, &QProcess::errorOccurred, this,
            [this, process](QProcess::ProcessError error) { onPromptError(process, error); });
    launchStreamRecoveryPrompt(process, title, message, tr("Reconnect"), tr("End stream"), &position, false, false);
}

void StreamRecoveryDialog::onPromptFinished(QProcess* process, int exitCode, int exitStatus)
{
    if (m_promptProcess == process) {
        m_promptProcess = nullptr;
    }
    process->deleteLater();

    // A crash or any other exit code emits nothing, so neither a reconnect nor an end of stream
    // follows on its own.
    if (exitStatus == QProcess::NormalExit && exitCode == kPromptAccepted) {
        emit reconnectRequested();
    } else if (exitStatus == QProcess::NormalExit && exitCode == kPromptDismissed) {
        emit endStreamRequested();
    } else {
        qWarning() << "Stream recovery prompt exited unexpectedly:" << exitCode;
    }
}

void StreamRecoveryDialog::onPromptError(QProcess* process, int error)
{
    // Crashes and the like also end in the finish handling.
    if (error != QProcess::FailedToStart) {
        return;
    }
    // A process that never started sends no finished signal, so it is released here.
    qWarning() << "Unable to start stream recovery prompt:" << process->errorString();
    if (m_promptProcess == process) {
        m_promptProcess = nullptr;
    }
    process->deleteLater();
}
