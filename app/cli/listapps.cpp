#include "cli/listapps.h"

#include "backend/boxartmanager.h"
#include "streaming/computerseeker.h"

#include <QCoreApplication>
#include <QReadLocker>
#include <QTimer>

#include <cstdio>

namespace CliListApps {

namespace {

const char* flag(bool value)
{
    return value ? "true" : "false";
}

}

QString appTableCsv(const QList<NvApp>& apps)
{
    return appTableCsv(apps, [](const NvApp&) { return QUrl(QString::fromLatin1(BoxArtManager::kPlaceholderUrl)); });
}

QString appTableCsv(const QList<NvApp>& apps, const std::function<QUrl(const NvApp&)>& artworkUrl)
{
    QString table = QStringLiteral("Name, ID, HDR Support, App Collection Game, Hidden, Direct Launch, Boxart URL\n");
    for (const NvApp& app : apps) {
        table += QStringLiteral("\"%1\",%2,%3,%4,%5,%6,\"%7\"\n")
                     .arg(app.name)
                     .arg(app.id)
                     .arg(QLatin1String(flag(app.isHdrSupported)), QLatin1String(flag(app.isAppCollectorGame)),
                          QLatin1String(flag(app.hidden)), QLatin1String(flag(app.directLaunch)),
                          artworkUrl(app).toDisplayString());
    }
    return table;
}

enum class State { Initial, SeekComputer, WaitingForAppList, Failed, Done };

class LauncherState {
public:
    LauncherState(Launcher* launcher, const QString& computerName, const ListCommandLineParser& arguments)
        : q(launcher), m_computerName(computerName), m_timer(new QTimer(launcher)), m_arguments(arguments)
    {
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer, &QTimer::timeout, q, &Launcher::onComputerSeekTimeout);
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
                fail(QStringLiteral("Failed to connect to %1").arg(m_computerName));
            }
            break;
        case State::WaitingForAppList:
            if (event.kind == LauncherEvent::AppListRefreshed && event.computer == m_computer) {
                if (event.success) {
                    printAppList();
                }
                else {
                    fail(QStringLiteral("Failed to connect to %1").arg(m_computerName));
                }
            }
            else if (event.kind == LauncherEvent::Timeout) {
                fail(QStringLiteral("Failed to connect to %1").arg(m_computerName));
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
        m_seeker = ComputerSeeker::startFor(manager, m_computerName, Launcher::kSeekTimeoutMs, q,
                                            &Launcher::onComputerFound, &Launcher::onComputerSeekTimeout);
        m_boxArtManager = new BoxArtManager(q);
        QObject::connect(manager, &ComputerManager::computerStateChanged, q, &Launcher::onComputerUpdated);
        QObject::connect(manager, &ComputerManager::appListRefreshed, q, &Launcher::onAppListRefreshed);
        if (m_arguments.wantsVerboseOutput()) {
            writeConsoleText(stdout, QStringLiteral("Establishing connection to PC...\n"));
        }
        m_state = State::SeekComputer;
    }

    void onFound(const NvComputerPtr& computer)
    {
        const FoundComputer found = describeFoundComputer(computer);
        if (!found.paired) {
            m_state = State::Failed;
            writeConsoleText(stderr, QCoreApplication::translate("QObject",
                                                                 "Computer %1 has not been paired. Please open KiVo "
                                                                 "to pair before retrieving games list.")
                                             .arg(found.name)
                                         + QLatin1Char('\n'));
            QCoreApplication::exit(-1);
            return;
        }
        m_computer = computer;
        m_timer->start(Launcher::kAppListTimeoutMs);
        if (m_arguments.wantsVerboseOutput()) {
            writeConsoleText(stdout, QStringLiteral("Loading app list...\n"));
        }
        m_state = State::WaitingForAppList;
        // The app list is fetched here rather than left to host polling,
        // which is off unless switched on.
        m_manager->startRefreshTask(computer);
    }

    void printAppList()
    {
        m_timer->stop();
        QList<NvApp> apps;
        {
            QReadLocker locker(&m_computer->lock);
            apps = m_computer->apps;
        }
        if (m_arguments.wantsCsvOutput()) {
            // Art not cached yet shows the placeholder and its download
            // starts here; one that the program's exit cuts short starts
            // again on the next listing.
            const NvComputerPtr computer = m_computer;
            BoxArtManager* boxArt = m_boxArtManager;
            writeConsoleText(stdout, appTableCsv(apps, [computer, boxArt](const NvApp& app) {
                                 return boxArt->artworkUrlFor(computer, app);
                             }));
        }
        else {
            QString text;
            for (const NvApp& app : std::as_const(apps)) {
                text += app.name + QLatin1Char('\n');
            }
            writeConsoleText(stdout, text);
        }
        m_state = State::Done;
        QCoreApplication::exit(0);
    }

    void fail(const QString& text)
    {
        m_timer->stop();
        m_state = State::Failed;
        writeConsoleText(stderr, text + QLatin1Char('\n'));
        QCoreApplication::exit(-1);
    }

    Launcher* q;
    ComputerManager* m_manager = nullptr;
    QString m_computerName;
    ComputerSeeker* m_seeker = nullptr;
    BoxArtManager* m_boxArtManager = nullptr;
    NvComputerPtr m_computer;
    State m_state = State::Initial;
    QTimer* m_timer;
    ListCommandLineParser m_arguments;
};

Launcher::Launcher(const QString& computer, const ListCommandLineParser& arguments, QObject* parent)
    : QObject(parent), m_state(std::make_unique<LauncherState>(this, computer, arguments))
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

void Launcher::onComputerUpdated(const NvComputerPtr& computer)
{
    m_state->advance({LauncherEvent::ComputerUpdated, nullptr, computer});
}

void Launcher::onAppListRefreshed(const NvComputerPtr& computer, bool success)
{
    m_state->advance({LauncherEvent::AppListRefreshed, nullptr, computer, QString(), success});
}

void Launcher::onComputerSeekTimeout()
{
    m_state->advance({LauncherEvent::Timeout});
}

}
