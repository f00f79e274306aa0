/*
 * Resolves a command-line host text to an online host of the manager. Construction wakes the
 * already known hosts that match. start() arms a single-shot precise timer, adds the text as a
 * manual host and starts polling, and each computerStateChanged report is then tested against the
 * text. The first matching host seen online stops polling and the timer and is emitted as
 * computerFound; expiry emits errorTimeout instead. Reports arriving while the timer is inactive
 * are dropped.
 */
#include "streaming/computerseeker.h"

#include <QReadLocker>
#include <QtGlobal>
#include <QTimer>

ComputerSeeker::ComputerSeeker(ComputerManager* manager, const QString& searchText, QObject* parent,
                               ComputerManager::PinMismatch pinMismatch)
    : QObject(parent), m_manager(manager), m_searchText(searchText), m_pinMismatch(pinMismatch),
      m_timer(new QTimer(this))
{
    // Waking happens once, at construction, and only for hosts already in the manager's list; a
    // host first known through the manual add is not woken here.
    for (const NvComputerPtr& computer : m_manager->sortedComputerList()) {
        if (isSoughtComputer(computer)) {
            computer->wake();
        }
    }
    m_timer->setSingleShot(true);
    // The limit is the action's promise to its user: not a moment early.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &ComputerSeeker::onTimeout);
    connect(m_manager, &ComputerManager::computerStateChanged, this, &ComputerSeeker::onComputerUpdated);
}

int ComputerSeeker::effectiveLimitMs(int timeoutMs)
{
    bool number = false;
    const int testLimit = qEnvironmentVariable(kTestLimitEnv).toInt(&number);
    // Only a positive whole number shorter than timeoutMs wins: with the variable at 5000 and
    // timeoutMs 30000 the search lasts 5000 ms, while unset, text, 0 or 60000 leave 30000.
    return number && testLimit > 0 && testLimit < timeoutMs ? testLimit : timeoutMs;
}

void ComputerSeeker::start(int timeoutMs)
{
    // The timer is armed before the add and the poll start because onComputerUpdated drops every
    // report while it is inactive.
    m_timer->start(effectiveLimitMs(timeoutMs));
    m_manager->addNewHostManually(m_searchText, 0, m_pinMismatch);
    m_manager->startPolling();
}

bool ComputerSeeker::isSoughtComputer(const NvComputerPtr& computer) const
{
    if (!computer) {
        return false;
    }
    // Case is ignored on both sides; the name, the uuid, an address's bare host or its full text
    // form with port each count as a match.
    const QString wanted = m_searchText.toLower();
    {
        QReadLocker locker(&computer->lock);
        if (wanted == computer->name.toLower() || wanted == computer->uuid.toLower()) {
            return true;
        }
    }
    for (const NvEndpoint& address : computer->candidateAddresses()) {
        if (wanted == address.address().toLower() || wanted == address.toString().toLower()) {
            return true;
        }
    }
    return false;
}

void ComputerSeeker::onComputerUpdated(const NvComputerPtr& computer)
{
    if (!m_timer->isActive() || !isSoughtComputer(computer)) {
        return;
    }
    {
        QReadLocker locker(&computer->lock);
        if (computer->onlineStatus != NvComputer::OnlineStatus::Online) {
            return;
        }
    }
    m_manager->stopPollingAsync();
    // Once stopped, isActive is false, so every later update is dropped, including one raised
    // while computerFound's receivers run, and a host is reported at most once.
    m_timer->stop();
    emit computerFound(computer);
}

void ComputerSeeker::onTimeout()
{
    m_timer->stop();
    m_manager->stopPollingAsync();
    emit errorTimeout();
}

FoundComputer describeFoundComputer(const NvComputerPtr& computer)
{
    QReadLocker locker(&computer->lock);
    // Name and pairing state are copied under one read lock, so both come from the same state of
    // the host.
    return {computer->name, computer->pairState == NvComputer::PairingStatus::Paired};
}
