#pragma once

#include "usbipclient.h"

#include "usb/virtualusbipserver.h"

#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

// A started server with the keyboard ("1-1") and the mouse ("1-2") added, and
// the test client pointed at its port.
class UsbIpFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens `conn` and imports `busid` on it; the test fails when it does not succeed.
    void attach(const QString& conn, const QString& busid);
    // Keyboard reports queued for the next submits on `conn`, oldest first:
    // submits one interrupt IN after another until one is parked, then
    // unlinks that one. `seqnum` is advanced past the submits used.
    QList<QByteArray> drainKeyboard(const QString& conn);
    // The answers to `polls` mouse interrupt polls on `conn`.
    QList<QByteArray> pollMouse(const QString& conn, int polls);
    // Runs the event loop until `condition` holds or 5 s have passed.
    static bool waitFor(const std::function<bool()>& condition);

    std::unique_ptr<VirtualUsbIpServer> server;
    std::unique_ptr<UsbIpTestClient> client;
    int seqnum = 1;
};

// Reports written as hexadecimal text, for readable comparisons.
QStringList hexList(const QList<QByteArray>& reports);
