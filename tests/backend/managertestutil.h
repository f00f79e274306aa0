#pragma once

// Helpers of the host manager tests: adding a fake host through the manager
// and bounded waits for its signals.

#include "backend/computermanager.h"
#include "fakehost.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

constexpr int kSignalWaitMs = 20000;

// Adds `text` (an address, "%1" standing for the fake's HTTP port) and
// returns the record the manager then holds; null when the add failed.
inline NvComputerPtr addHost(ComputerManager& manager, const QString& text, quint16 port = 0,
                             ComputerManager::PinMismatch pinMismatch = ComputerManager::PinMismatch::Refuse)
{
    QSignalSpy done(&manager, &ComputerManager::computerAddCompleted);
    manager.addNewHostManually(port != 0 ? text.arg(port) : text, 0, pinMismatch);
    if (done.isEmpty() && !done.wait(kSignalWaitMs)) {
        return nullptr;
    }
    if (!done.first().at(0).toBool()) {
        return nullptr;
    }
    const QString uuid = done.first().at(2).toString();
    for (const NvComputerPtr& computer : manager.sortedComputerList()) {
        if (computer->uuid == uuid) {
            return computer;
        }
    }
    return nullptr;
}

inline NvComputerPtr addHost(ComputerManager& manager, const FakeHost& fake,
                             ComputerManager::PinMismatch pinMismatch = ComputerManager::PinMismatch::Refuse)
{
    return addHost(manager, QStringLiteral("127.0.0.1:%1"), fake.httpPort(), pinMismatch);
}

// Runs the event loop until `done` holds or `timeoutMs` passed.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = kSignalWaitMs)
{
    return QTest::qWaitFor(done, timeoutMs);
}

// What a fake host started with options() answers as its uniqueid: the text
// of a file that answerAs rewrites, so another PC answers at the address.
class UniqueIdFile {
public:
    QStringList options() const { return {QStringLiteral("--uniqueid-file"), m_path}; }
    // False when the file could not be written.
    bool answerAs(const QString& uuid) const
    {
        QFile file(m_path);
        return m_dir.isValid() && file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(uuid.toLatin1()) == uuid.size();
    }

private:
    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath(QStringLiteral("uniqueid"));
};
