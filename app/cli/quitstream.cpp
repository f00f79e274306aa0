#include "cli/quitstream.h"

#include "streaming/computerseeker.h"

#include <QCoreApplication>

namespace CliQuitStream {

enum class State { Initial, SeekComputer, QuitApp, Failed };

class LauncherState {
public:
    LauncherState(Launcher* launcher, const QString& computerName)
        : q(launcher), m_computerName(computerName)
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
        case State::QuitApp:
            if (event.kind == LauncherEvent::QuitAppCompleted) {
                if (event.errorMessage.isEmpty()) {
                    QCoreApplication::exit(0);
                }
                else {
                    m_state = State::Failed;
                    emit q->failed(QCoreApplication::translate("QObject", "Quitting app failed, reason: %1")
                                       .arg(event.errorMessage));
                }
            }
            break;
        case State::Failed:
            break;
        }
    }

    bool isExecuted() const { return m_state != State::Initial; }

private:
    void start(ComputerManager* manager)
    {
        m_manager = manager;
        QObject::connect(manager, &ComputerManager::quitAppCompleted, q, &Launcher::onQuitAppCompleted);
        m_seeker = ComputerSeeker::startFor(manager, m_computerName, Launcher::kSeekTimeoutMs, q,
                                            &Launcher::onComputerFound, &Launcher::onComputerSeekTimeout);
        m_state = State::SeekComputer;
        emit q->searchingComputer();
    }

    void onFound(const NvComputerPtr& computer)
    {
        const FoundComputer found = describeFoundComputer(computer);
        if (!found.paired) {
            m_state = State::Failed;
            emit q->failed(QCoreApplication::translate(
                               "QObject",
                               "Computer %1 has not been paired. Please open KiVo to pair before streaming.")
                               .arg(found.name));
            return;
        }
        m_state = State::QuitApp;
        emit q->quittingApp();
        m_manager->startQuitTask(computer);
    }

    Launcher* q;
    QString m_computerName;
    ComputerManager* m_manager = nullptr;
    ComputerSeeker* m_seeker = nullptr;
    State m_state = State::Initial;
};

Launcher::Launcher(const QString& computer, QObject* parent)
    : QObject(parent), m_state(std::make_unique<LauncherState>(this, computer))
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

void Launcher::onComputerSeekTimeout()
{
    m_state->advance({LauncherEvent::Timeout});
}

void Launcher::onQuitAppCompleted(const QVariant& error)
{
    const QString text = error.isNull() ? QString() : error.toString();
    m_state->advance({LauncherEvent::QuitAppCompleted, nullptr, nullptr, text});
}

}
