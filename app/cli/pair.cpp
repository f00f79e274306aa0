#include "cli/pair.h"

#include "streaming/computerseeker.h"

#include <QCoreApplication>

namespace CliPair {

enum class State { Initial, SeekComputer, Pairing, Failed, Done };

class LauncherState {
public:
    LauncherState(Launcher* launcher, const QString& computerName, const QString& pin)
        : q(launcher), m_computerName(computerName), m_pin(pin)
    {
    }

    void advance(const LauncherEvent& event)
    {
        switch (m_state) {
        case State::Initial:
            if (event.kind == LauncherEvent::Executed) {
                start(event.computerManager);
            }
            break;
        case State::SeekComputer:
            if (event.kind == LauncherEvent::ComputerFound) {
                onFound(event.computer);
            }
            else if (event.kind == LauncherEvent::Timeout) {
                m_state = State::Failed;
                emit q->failed(QCoreApplication::translate("QObject", "Failed to connect to %1").arg(m_computerName));
            }
            break;
        case State::Pairing:
            if (event.kind == LauncherEvent::PairingCompleted) {
                if (event.errorMessage.isEmpty()) {
                    m_state = State::Done;
                    emit q->success();
                }
                else {
                    m_state = State::Failed;
                    emit q->failed(event.errorMessage);
                }
            }
            break;
        case State::Failed:
        case State::Done:
            break;
        }
    }

    bool isExecuted() const { return m_state != State::Initial; }

private:
    void start(ComputerManager* manager)
    {
        m_manager = manager;
        QObject::connect(manager, &ComputerManager::pairingCompleted, q, &Launcher::onPairingCompleted);
        if (m_pin.isEmpty()) {
            m_pin = ComputerManager::makeRandomPin();
        }
        m_seeker = ComputerSeeker::startFor(manager, m_computerName, Launcher::kSeekTimeoutMs, q,
                                            &Launcher::onComputerFound, &Launcher::onTimeout);
        m_state = State::SeekComputer;
        emit q->searchingComputer();
    }

    void onFound(const NvComputerPtr& computer)
    {
        const FoundComputer found = describeFoundComputer(computer);
        if (found.paired) {
            m_state = State::Failed;
            emit q->failed(QCoreApplication::translate("QObject", "%1 is already paired").arg(found.name));
            return;
        }
        // Started first, so the PIN is in use when the user is told to enter it.
        m_manager->startPairingTask(computer, m_pin, 0);
        m_state = State::Pairing;
        emit q->pairing(found.name, m_pin);
    }

    Launcher* q;
    QString m_computerName;
    QString m_pin;
    ComputerManager* m_manager = nullptr;
    ComputerSeeker* m_seeker = nullptr;
    State m_state = State::Initial;
};

Launcher::Launcher(const QString& computer, const QString& pin, QObject* parent)
    : QObject(parent), m_state(std::make_unique<LauncherState>(this, computer, pin))
{
}

Launcher::~Launcher() = default;

void Launcher::execute(ComputerManager* manager)
{
    m_state->advance({LauncherEvent::Executed, manager});
}

bool Launcher::isExecuted() const
{
    return m_state->isExecuted();
}

void Launcher::onComputerFound(const NvComputerPtr& computer)
{
    m_state->advance({LauncherEvent::ComputerFound, nullptr, computer});
}

void Launcher::onPairingCompleted(const NvComputerPtr& computer, const QString& error)
{
    m_state->advance({LauncherEvent::PairingCompleted, nullptr, computer, error});
}

void Launcher::onTimeout()
{
    m_state->advance({LauncherEvent::Timeout});
}

}
