#pragma once

#include "backend/computermanager.h"

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

class Session;

// The list of known hosts for the launcher: one row per host of the
// ComputerManager, in its sorted order. The invokable methods forward a
// user's action on a row to the manager or to a short task on the global
// thread pool. Main thread only; the rows share the manager's host records.
class ComputerModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Roles {
        NameRole = Qt::UserRole,
        OnlineRole,
        PairedRole,
        BusyRole,
        WakeableRole,
        StatusUnknownRole,
        ServerSupportedRole,
        DetailsRole,
    };

    explicit ComputerModel(QObject* parent = nullptr);

    // Binds the model to the manager and takes its host list.
    Q_INVOKABLE void initialize(ComputerManager* computerManager);
    Q_INVOKABLE void deleteComputer(int computerIndex);
    Q_INVOKABLE QString generatePinString();
    Q_INVOKABLE void pairComputer(int computerIndex, const QString& pin, int generation = 0);
    // Which GameStream ports the client's network blocks; the result comes as
    // connectionTestCompleted. The row plays no part.
    Q_INVOKABLE void testConnectionForComputer(int computerIndex);
    Q_INVOKABLE void wakeComputer(int computerIndex);
    Q_INVOKABLE void renameComputer(int computerIndex, const QString& name);
    Q_INVOKABLE int getComputerCount();
    // The first row whose host has exactly this uuid, else -1.
    Q_INVOKABLE int getComputerIndex(const QString& computerUuid);
    // Removes every row, one removal notification each.
    Q_INVOKABLE void clearComputer();

    // A new session for the host of the row and a copy of the app it runs,
    // with the process-wide preferences, from the registered factory
    // (modelsessions.h); the caller owns it. Null when no app of the host has
    // the running game's id (also when none runs), or without a factory.
    Session* createSessionForCurrentGame(int computerIndex);

    // The host of a row; null for a row the model does not have.
    NvComputerPtr computerAt(int computerIndex) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The twelve-line description of a host; the caller holds its read lock.
    static QString detailsText(const NvComputer& computer);

signals:
    // `error` is null without an error text; `pin` is set only when the
    // host refused the PIN (see handlePairingCompleted).
    void pairingCompleted(const QVariant& error, const QString& pin, const QString& computerUuid, int generation);
    void pairStarted(const QString& pin, int generation);
    // -1 and an empty text when the test could not run; otherwise the port
    // flags that failed and their names, one per line.
    void connectionTestCompleted(int result, const QString& blockedPorts);

public slots:
    void handleComputerStateChanged(const NvComputerPtr& computer);
    // The pairing task gives a refused PIN as the error text itself: four
    // decimal digits move from the error to the pin.
    void handlePairingCompleted(const NvComputerPtr& computer, const QString& error, int generation);

private:
    QList<NvComputerPtr> m_computers;
    ComputerManager* m_computerManager = nullptr;
};

// Runs the port-blocking test against the connection-test server on the
// global thread pool. Deletes itself after run.
class DeferredTestConnectionTask : public QObject, public QRunnable {
    Q_OBJECT

public:
    void run() override;

signals:
    void connectionTestCompleted(int result, const QString& blockedPorts);
};

// Wakes one host on the global thread pool. Deletes itself after run.
class DeferredWakeHostTask : public QRunnable {
public:
    explicit DeferredWakeHostTask(NvComputerPtr computer) : m_computer(std::move(computer)) {}

    void run() override;

private:
    NvComputerPtr m_computer;
};
