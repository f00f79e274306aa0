// The models' stream sessions, apart from the models themselves: a program
// that lists hosts and apps without streaming (the launcher) links no
// session code through them.

#include "backend/appmodel.h"
#include "backend/computermodel.h"
#include "streaming/session.h"

#include <QReadLocker>

Session* AppModel::createSessionForApp(int appIndex)
{
    if (m_computer == nullptr || appIndex < 0 || appIndex >= m_apps.size()) {
        return nullptr;
    }
    return new Session(m_computer.get(), m_apps.at(appIndex));
}

Session* ComputerModel::createSessionForCurrentGame(int computerIndex)
{
    const NvComputerPtr computer = computerAt(computerIndex);
    if (computer == nullptr) {
        return nullptr;
    }
    NvApp running;
    bool found = false;
    {
        QReadLocker locker(&computer->lock);
        // No game runs while the id is 0.
        for (int i = 0; computer->runningGameId != 0 && i < computer->apps.size() && !found; i++) {
            if (computer->apps.at(i).id == computer->runningGameId) {
                running = computer->apps.at(i);
                found = true;
            }
        }
    }
    return found ? new Session(computer.get(), running) : nullptr;
}
