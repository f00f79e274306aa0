#pragma once

// Records a signal as QSignalSpy does, but receives it queued on the thread
// that made the spy. QSignalSpy appends on the emitting thread: a signal that
// a pool task emits would be appended there while this thread reads the list.
// Here the arguments travel through Qt's event queue and are appended by this
// thread's event loop (wait() and QTest::qWaitFor run it).

#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>

#include <type_traits>

class QueuedSignalSpy : public QList<QList<QVariant>> {
public:
    template <typename Sender, typename... Args>
    QueuedSignalSpy(const Sender* sender, void (Sender::*signal)(Args...))
    {
        QObject::connect(
            sender, signal, &m_receiver,
            [this](Args... args) { append(QList<QVariant>{QVariant::fromValue(std::decay_t<Args>(args))...}); },
            Qt::QueuedConnection);
    }

    QueuedSignalSpy(const QueuedSignalSpy&) = delete;
    QueuedSignalSpy& operator=(const QueuedSignalSpy&) = delete;

    // Runs the event loop until one more emission arrives or `timeoutMs` pass.
    bool wait(int timeoutMs)
    {
        const qsizetype before = size();
        return QTest::qWaitFor([&] { return size() > before; }, timeoutMs);
    }

private:
    // Destroyed before the list (members go before bases): no queued
    // emission arrives once the spy is going.
    QObject m_receiver;
};
