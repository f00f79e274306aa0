#pragma once

#include "backend/computermanager.h"

#include <QObject>
#include <QString>

class QTimer;

// What an action checks of the host it found, read under the host's lock.
struct FoundComputer {
    QString name;
    bool paired = false;
};

FoundComputer describeFoundComputer(const NvComputerPtr& computer);

// Turns the host text of a command-line action (a name, a uuid or an address,
// with or without port) into an online host of the host manager: wakes the
// known hosts that match, adds the text as a manual address (`pinMismatch`
// says what the add makes of a PC that shows another certificate than the
// one pinned for its uuid), holds a polling reference while it searches, and
// reports the first matching online host or the expiry of the time limit.
// Lives on the manager's thread.
class ComputerSeeker : public QObject {
    Q_OBJECT

public:
    // When this environment variable holds a whole number of milliseconds
    // above zero and below an action's own limit, the search ends after it
    // instead: the command line's tests run the real program against hosts
    // that never answer.
    static constexpr char kTestLimitEnv[] = "KIVO_TEST_HOST_SEARCH_MS";

    ComputerSeeker(ComputerManager* manager, const QString& searchText, QObject* parent,
                   ComputerManager::PinMismatch pinMismatch = ComputerManager::PinMismatch::Refuse);

    // A seeker for `searchText`, already searching for at most `timeoutMs`,
    // that reports to `receiver`'s slots.
    template <typename Receiver>
    static ComputerSeeker* startFor(ComputerManager* manager, const QString& searchText, int timeoutMs,
                                    Receiver* receiver, void (Receiver::*found)(const NvComputerPtr&),
                                    void (Receiver::*timeout)(), ComputerManager::PinMismatch pinMismatch)
    {
        auto* seeker = new ComputerSeeker(manager, searchText, receiver, pinMismatch);
        connect(seeker, &ComputerSeeker::computerFound, receiver, found);
        connect(seeker, &ComputerSeeker::errorTimeout, receiver, timeout);
        seeker->start(timeoutMs);
        return seeker;
    }

    // Searches for at most `timeoutMs` (or the shorter test limit above).
    void start(int timeoutMs);
    // The limit a search started with `timeoutMs` keeps.
    static int effectiveLimitMs(int timeoutMs);
    bool isSoughtComputer(const NvComputerPtr& computer) const;

signals:
    void computerFound(const NvComputerPtr& computer);
    void errorTimeout();

private slots:
    void onComputerUpdated(const NvComputerPtr& computer);
    void onTimeout();

private:
    ComputerManager* m_manager;
    QString m_searchText;
    ComputerManager::PinMismatch m_pinMismatch;
    QTimer* m_timer;
};
