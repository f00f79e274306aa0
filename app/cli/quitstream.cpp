/*
 * Runs the quit action: actOn announces the quit and asks the manager to quit the host's app, and
 * handle settles the action on the quit-completed event.
 */
#include "cli/quitstream.h"

#include <QCoreApplication>

namespace CliQuitStream {

QuitAppAction::QuitAppAction(const QString& computer, QObject* parent)
    : HostAction(computer, kSeekTimeoutMs, Requires::Paired, parent)
{
}

void QuitAppAction::actOn(const NvComputerPtr& computer, const QString&)
{
    emit quittingApp();
    manager()->startQuitTask(computer);
}

void QuitAppAction::handle(const LauncherEvent& event)
{
    if (event.kind != LauncherEvent::QuitAppCompleted) {
        return;
    }
    // An empty error message means success; otherwise the failure text wraps that message.
    if (event.errorMessage.isEmpty()) {
        finish();
        QCoreApplication::exit(0);
    }
    else {
        fail(QCoreApplication::translate("QObject", "Quitting app failed, reason: %1").arg(event.errorMessage));
    }
}

}
