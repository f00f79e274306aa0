#include "streaming/startstream.h"

#include "streaming/computerseeker.h"
#include "streaming/session.h"

#include <QCoreApplication>
#include <QReadLocker>
#include <QTimer>

namespace CliStartStream {

enum class State { Initial, SeekComputer, SeekApp, SessionCreated, Failed };

class LauncherState {
public:
    LauncherState(Launcher* launcher, const QString& computerName, const QString& appName,
                  StreamingPreferences* preferences)
        : q(launcher), m_computerName(computerName), m_appName(appName), m_preferences(preferences),
          m_timer(new QTimer(launcher))
    {
        m_timer->setSingleShot(true);
        QObject::connect(m_timer, &QTimer::timeout, q, &Launcher::onTimeout);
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
                fail(QCoreApplication::translate("QObject", "Failed to connect to %1").arg(m_computerName));
            }
            break;
        case State::SeekApp:
            if (event.kind == LauncherEvent::ComputerUpdated) {
                checkApps();
            }
            else if (event.kind == LauncherEvent::QuitAppCompleted) {
                if (!event.errorMessage.isEmpty()) {
                    fail(QCoreApplication::translate("QObject", "Quitting app failed, reason: %1")
                             .arg(event.errorMessage));
                }
                else {
                    // The session follows from the host update this brings.
                    m_manager->startRefreshTask(m_computer);
                }
            }
            else if (event.kind == LauncherEvent::Timeout) {
                fail(QCoreApplication::translate("QObject", "Failed to find application %1").arg(m_appName));
            }
            break;
        case State::SessionCreated:
        case State::Failed:
            break;
        }
    }

    void quitConfirmed()
    {
        if (m_state == State::SeekApp) {
            m_manager->startQuitTask(m_computer);
        }
    }

    bool isExecuted() const { return m_state != State::Initial; }

private:
    void start(ComputerManager* manager)
    {
        m_manager = manager;
        m_seeker = ComputerSeeker::startFor(manager, m_computerName, Launcher::kSeekTimeoutMs, q,
                                            &Launcher::onComputerFound, &Launcher::onTimeout);
        QObject::connect(manager, &ComputerManager::computerStateChanged, q, &Launcher::onComputerUpdated);
        QObject::connect(manager, &ComputerManager::quitAppCompleted, q, &Launcher::onQuitAppCompleted);
        m_state = State::SeekComputer;
        emit q->searchingComputer();
    }

    void onFound(const NvComputerPtr& computer)
    {
        const FoundComputer found = describeFoundComputer(computer);
        if (!found.paired) {
            fail(QCoreApplication::translate(
                     "QObject", "Computer %1 has not been paired. Please open KiVo to pair before streaming.")
                     .arg(found.name));
            return;
        }
        m_computer = computer;
        m_timer->start(Launcher::kAppTimeoutMs);
        m_state = State::SeekApp;
        emit q->searchingApp();
        // Host polling may be off: ask once for the app list and the running
        // app; the answer arrives as a host update.
        m_manager->startRefreshTask(computer);
    }

    void checkApps()
    {
        NvApp app;
        bool found = false;
        QString runningName = QStringLiteral("<UNKNOWN>");
        int runningId = 0;
        {
            QReadLocker locker(&m_computer->lock);
            if (m_computer->apps.isEmpty()) {
                return;
            }
            const QString wanted = m_appName.toLower();
            for (const NvApp& candidate : std::as_const(m_computer->apps)) {
                if (!found && candidate.name.toLower() == wanted) {
                    app = candidate;
                    found = true;
                }
            }
            runningId = m_computer->runningGameId;
            for (const NvApp& candidate : std::as_const(m_computer->apps)) {
                if (candidate.id == runningId) {
                    runningName = candidate.name;
                    break;
                }
            }
        }
        if (!found) {
            return;
        }
        m_timer->stop();
        if (runningId != 0 && runningId != app.id) {
            emit q->appQuitRequired(runningName);
            return;
        }
        m_state = State::SessionCreated;
        auto* session = new Session(m_computer.get(), app, m_preferences);
        emit q->sessionCreated(app.name, session);
    }

    void fail(const QString& text)
    {
        m_timer->stop();
        m_state = State::Failed;
        emit q->failed(text);
    }

    Launcher* q;
    QString m_computerName;
    QString m_appName;
    StreamingPreferences* m_preferences;
    ComputerManager* m_manager = nullptr;
    ComputerSeeker* m_seeker = nullptr;
    NvComputerPtr m_computer;
    State m_state = State::Initial;
    QTimer* m_timer;
};

Launcher::Launcher(const QString& computer, const QString& app, StreamingPreferences* preferences, QObject* parent)
    : QObject(parent), m_state(std::make_unique<LauncherState>(this, computer, app, preferences))
{
}

Launcher::~Launcher() = default;

void Launcher::execute(ComputerManager* manager)
{
    m_state->advance({LauncherEvent::Executed, manager});
}

void Launcher::quitRunningApp()
{
    m_state->quitConfirmed();
}

bool Launcher::isExecuted() const
{
    return m_state->isExecuted();
}

void Launcher::onComputerFound(const NvComputerPtr& computer)
{
    m_state->advance({LauncherEvent::ComputerFound, nullptr, computer});
}

void Launcher::onComputerUpdated(const NvComputerPtr& computer)
{
    m_state->advance({LauncherEvent::ComputerUpdated, nullptr, computer});
}

void Launcher::onTimeout()
{
    m_state->advance({LauncherEvent::Timeout});
}

void Launcher::onQuitAppCompleted(const QVariant& error)
{
    const QString text = error.isNull() ? QString() : error.toString();
    m_state->advance({LauncherEvent::QuitAppCompleted, nullptr, nullptr, text});
}

}
