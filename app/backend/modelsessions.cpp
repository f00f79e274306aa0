// The models' stream sessions, made by the factory the stream side
// registered.

#include "backend/modelsessions.h"

#include "backend/appmodel.h"
#include "backend/computermodel.h"

#include <QReadLocker>

namespace {

// Null until setFactory runs; until then createSession returns null for every request.
modelsessions::Factory g_factory = nullptr;

Session* createSession(NvComputer* computer, const NvApp& app)
{
    return g_factory != nullptr ? g_factory(computer, app) : nullptr;
}

}

void modelsessions::setFactory(Factory factory)
{
    g_factory = factory;
}

Session* AppModel::createSessionForApp(int appIndex)
{
    // With no host or an index outside the list, this returns no session and never calls at().
    if (m_computer == nullptr || appIndex < 0 || appIndex >= m_apps.size()) {
        return nullptr;
    }
    return createSession(m_computer.get(), m_apps.at(appIndex));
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
        // The running app is copied under the host's read lock, and the session is created only
        // after that lock is released.
        QReadLocker locker(&computer->lock);
        // No game runs while the id is 0.
        for (int i = 0; computer->runningGameId != 0 && i < computer->apps.size() && !found; i++) {
            if (computer->apps.at(i).id == computer->runningGameId) {
                running = computer->apps.at(i);
                found = true;
            }
        }
    }
    // A nonzero runningGameId that matches no app id also gives null.
    return found ? createSession(computer.get(), running) : nullptr;
}
