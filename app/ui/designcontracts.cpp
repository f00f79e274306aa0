/*
 * Builds, once on first call, the shared list of the recovery and launcher windows' design
 * contracts that the design checks walk.
 */
#include "ui/designcontracts.h"

#include "ui/launcher/kivowindow.h"
#include "ui/recovery/streamrecoverywindow.h"

namespace kivo_ui {

const std::vector<const DesignContract*>& allDesignContracts()
{
    static const std::vector<const DesignContract*> contracts{
        &kivo_recovery::StreamRecoveryWindow::contract(),
        &kivo_launcher::KiVoWindow::contract(),
    };
    return contracts;
}

}
