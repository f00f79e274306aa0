/*
 * Base state machine of the command-line host actions. Each slot wraps its arguments in a
 * LauncherEvent and passes it to advance(), which reads it according to the stage: Initial,
 * SeekComputer, Acting or Ended. execute() leaves Initial by starting a ComputerSeeker owned by
 * this action and connecting the manager's reports. The seeker's verdict either fails the action
 * or, after the pairing check, moves it to Acting and calls the subclass's actOn(). While acting,
 * every event goes to handle(); once fail() or finish() sets Ended, all events are dropped.
 */
#include "streaming/hostaction.h"

#include "streaming/computerseeker.h"

#include <QCoreApplication>
#include <QTimer>

// One onTimeout slot serves both the seeker's limit and this act timer; advance tells them apart
// only by stage: a Timeout while seeking is a seek failure, and one while acting goes to handle().
HostAction::HostAction(const QString& computerName, int seekTimeoutMs, Requires pairing, QObject* parent)
    : QObject(parent), m_computerName(computerName), m_seekTimeoutMs(seekTimeoutMs), m_pairing(pairing),
      m_actTimer(new QTimer(this))
{
    m_actTimer->setSingleShot(true);
    // Like the seek limit, the act limit is a promise to the user: never early.
    m_actTimer->setTimerType(Qt::PreciseTimer);
    connect(m_actTimer, &QTimer::timeout, this, &HostAction::onTimeout);
}

HostAction::~HostAction() = default;

void HostAction::execute(ComputerManager* manager)
{
    advance({LauncherEvent::Executed, manager});
}

// True from the first execute() on, including after the action has ended.
bool HostAction::isExecuted() const
{
    return m_stage != Stage::Initial;
}

QString HostAction::seekFailedText() const
{
    return QCoreApplication::translate("QObject", "Failed to connect to %1").arg(m_computerName);
}

QString HostAction::pairingRefusedText(const QString& hostName) const
{
    return QCoreApplication::translate("QObject",
                                       "Computer %1 has not been paired. Please open KiVo to pair before streaming.")
        .arg(hostName);
}

void HostAction::startActTimer(int timeoutMs)
{
    m_actTimer->start(timeoutMs);
}

void HostAction::stopActTimer()
{
    m_actTimer->stop();
}

void HostAction::fail(const QString& text)
{
    // The stage is Ended before `failed` is emitted, so anything a receiver does in reply, and
    // every later event, is ignored instead of reaching handle() again.
    finish();
    emit failed(text);
}

void HostAction::finish()
{
    m_actTimer->stop();
    m_stage = Stage::Ended;
}

bool HostAction::isActing() const
{
    return m_stage == Stage::Acting;
}

void HostAction::advance(const LauncherEvent& event)
{
    switch (m_stage) {
    case Stage::Initial:
        // A second execute() finds the stage past Initial and does nothing.
        if (event.kind == LauncherEvent::Executed) {
            start(event.computerManager);
        }
        break;
    case Stage::SeekComputer:
        // Plain host updates while seeking are dropped; only the seeker's verdict moves the stage
        // on.
        if (event.kind == LauncherEvent::ComputerFound) {
            found(event.computer);
        }
        else if (event.kind == LauncherEvent::Timeout) {
            fail(seekFailedText());
        }
        break;
    case Stage::Acting:
        handle(event);
        break;
    case Stage::Ended:
        break;
    }
}

void HostAction::start(ComputerManager* manager)
{
    // Kept for manager() before anything can call into the subclass.
    m_manager = manager;
    // An action that pairs takes a PC that shows another certificate than
    // its pinned one as not paired: its PIN pairing alone replaces the pin.
    const auto pinMismatch = m_pairing == Requires::Unpaired ? ComputerManager::PinMismatch::AddUnpaired
                                                             : ComputerManager::PinMismatch::Refuse;
    // The seeker hears of a host update before the action does: a host found
    // by an update may be acted on by that same update.
    ComputerSeeker::startFor(manager, m_computerName, m_seekTimeoutMs, this, &HostAction::onComputerFound,
                             &HostAction::onTimeout, pinMismatch);
    connect(manager, &ComputerManager::computerStateChanged, this, &HostAction::onComputerUpdated);
    connect(manager, &ComputerManager::pairingCompleted, this, &HostAction::onPairingCompleted);
    connect(manager, &ComputerManager::quitAppCompleted, this, &HostAction::onQuitAppCompleted);
    connect(manager, &ComputerManager::appListRefreshed, this, &HostAction::onAppListRefreshed);
    m_stage = Stage::SeekComputer;
    emit searchingComputer();
}

void HostAction::found(const NvComputerPtr& computer)
{
    const FoundComputer host = describeFoundComputer(computer);
    // The check goes both ways: a pairing action (Unpaired) fails on a paired host just as a
    // streaming one (Paired) fails on an unpaired host, both with pairingRefusedText.
    if (host.paired != (m_pairing == Requires::Paired)) {
        fail(pairingRefusedText(host.name));
        return;
    }
    // Acting is set before actOn, so reports that actOn itself triggers reach handle() instead of
    // being dropped.
    m_stage = Stage::Acting;
    actOn(computer, host.name);
}

void HostAction::onComputerFound(const NvComputerPtr& computer)
{
    advance({LauncherEvent::ComputerFound, nullptr, computer});
}

void HostAction::onComputerUpdated(const NvComputerPtr& computer)
{
    advance({LauncherEvent::ComputerUpdated, nullptr, computer});
}

void HostAction::onTimeout()
{
    advance({LauncherEvent::Timeout});
}

void HostAction::onPairingCompleted(const NvComputerPtr& computer, const QString& error)
{
    advance({LauncherEvent::PairingCompleted, nullptr, computer, error});
}

void HostAction::onQuitAppCompleted(const QVariant& error)
{
    // A null QVariant means no error and becomes an empty text; any other value is passed on as
    // its string.
    advance({LauncherEvent::QuitAppCompleted, nullptr, nullptr, error.isNull() ? QString() : error.toString()});
}

void HostAction::onAppListRefreshed(const NvComputerPtr& computer, bool success)
{
    advance({LauncherEvent::AppListRefreshed, nullptr, computer, QString(), success});
}
