/*
 * Runs the pair action: actOn picks the PIN, starts pairing and announces the PIN, and handle ends
 * the action on the pairing-completed event.
 */
#include "cli/pair.h"

#include <QCoreApplication>

namespace CliPair {

PairAction::PairAction(const QString& computer, const QString& pin, QObject* parent)
    : HostAction(computer, kSeekTimeoutMs, Requires::Unpaired, parent), m_pin(pin)
{
}

QString PairAction::pairingRefusedText(const QString& hostName) const
{
    return QCoreApplication::translate("QObject", "%1 is already paired").arg(hostName);
}

void PairAction::actOn(const NvComputerPtr& computer, const QString& hostName)
{
    if (m_pin.isEmpty()) {
        // Stored in m_pin, so the announced PIN is the one the pairing uses.
        m_pin = ComputerManager::makeRandomPin();
    }
    // Started first, so the PIN is in use when the user is told to enter it.
    manager()->startPairingTask(computer, m_pin, 0);
    emit pairing(hostName, m_pin);
}

void PairAction::handle(const LauncherEvent& event)
{
    if (event.kind != LauncherEvent::PairingCompleted) {
        return;
    }
    // An empty error message means the pairing succeeded; other event kinds are ignored.
    if (event.errorMessage.isEmpty()) {
        finish();
        emit success();
    }
    else {
        fail(event.errorMessage);
    }
}

}
