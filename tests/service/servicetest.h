#pragma once

#include "fakeservice.h"
#include "service/networkmanager.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

// One entry per signal of the client, in emission order, written as
// name(argument, argument, ...).
class SignalLog {
public:
    explicit SignalLog(NetworkManager* manager);

    QStringList entries() const { return m_entries; }
    // Waits (bounded) until at least `count` signals have arrived.
    bool waitForCount(int count, int timeoutMs = 10000) const;

private:
    void add(const QString& name, const QStringList& arguments);

    QStringList m_entries;
};

// name(argument, argument, ...), as SignalLog writes it.
QString sig(const QString& name, const QStringList& arguments = {});
QString sigBool(bool value);

// A client object talking to its own fake service over plain HTTP on
// loopback. Each test case runs in a process of its own with a private
// settings store (see the backend tests' main).
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the client object (again); settings written before take effect.
    void createManager();
    // Signs in as the fake service's test user; returns the token.
    QString signIn();

    FakeService m_service;
    std::unique_ptr<NetworkManager> m_manager;
    std::unique_ptr<SignalLog> m_signals;
};
