// The virtual-USB phase of the stream process against a scripted stand-in of
// the virtual-USB manager (the real manager needs an SSH server and a host;
// its own tests cover it). Times are scaled down; the phase's loop runs for
// real, with commands arriving from timers the way the driver's input timer
// delivers them.

#include "streaming/virtualusbphase.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using StreamProtocol::UsbDeviceRow;

namespace {

class FakeUsbManager : public UsbPhaseManager {
public:
    // What the manager does when asked to attach the emulated devices.
    std::function<void()> onAutoConnect;
    // Runs inside refreshDeviceList (a host request waits in a nested loop).
    std::function<void()> duringRefresh;
    QStringList calls;
    bool active = false;
    bool shuttingDown = false;
    QString status = QStringLiteral("연결 대기 중...");
    QList<UsbDeviceRow> rows;

    void autoConnectVirtualUsb(NvComputer*) override
    {
        calls << QStringLiteral("auto");
        if (onAutoConnect) {
            onAutoConnect();
        }
    }
    void refreshDeviceList() override
    {
        calls << QStringLiteral("refresh");
        if (duringRefresh) {
            duringRefresh();
        }
        rows = {{QStringLiteral("3-1"), QStringLiteral("Gamepad"), false},
                {QStringLiteral("3-2"), QStringLiteral("Tablet"), false}};
        emit deviceListUpdated();
    }
    void connectAllDevices() override
    {
        calls << QStringLiteral("connect-all");
        for (UsbDeviceRow& row : rows) {
            if (shuttingDown) {
                break;
            }
            row.connected = true;
            emit deviceConnected(row.busid);
        }
    }
    void connectDevice(const QString& busid) override
    {
        calls << QStringLiteral("connect ") + busid;
        setConnected(busid, true);
        emit deviceConnected(busid);
    }
    void disconnectDevice(const QString& busid) override
    {
        calls << QStringLiteral("disconnect ") + busid;
        setConnected(busid, false);
        emit deviceDisconnected(busid);
    }
    void detachVirtualUsb() override { active = false; }
    void disconnectAll() override {}
    bool isVirtualUsbActive() const override { return active; }
    bool anyDeviceConnected() const override
    {
        for (const UsbDeviceRow& row : rows) {
            if (row.connected) {
                return true;
            }
        }
        return false;
    }
    QString connectionStatus() const override { return status; }
    QList<UsbDeviceRow> devices() const override { return rows; }
    void setShuttingDown() override { shuttingDown = true; }

    void becomeReady()
    {
        status = QStringLiteral("연결됨");
        emit connectionStatusChanged(status);
        active = true;
        emit virtualUsbReady();
    }

private:
    void setConnected(const QString& busid, bool connected)
    {
        for (UsbDeviceRow& row : rows) {
            if (row.busid == busid) {
                row.connected = connected;
            }
        }
    }
};

struct StatusLine {
    QString status;
    bool ready = false;
    QString error;
    QStringList devices; // "busid:0/1"
};

// The marker lines the phase wrote, with status lines decoded.
struct Lines {
    QList<QByteArray> raw;

    QList<StatusLine> statuses() const
    {
        QList<StatusLine> out;
        for (const QByteArray& line : raw) {
            if (!line.startsWith(StreamProtocol::kUsbStatusPrefix)) {
                continue;
            }
            const QJsonObject o =
                QJsonDocument::fromJson(line.mid(qsizetype(strlen(StreamProtocol::kUsbStatusPrefix)))).object();
            StatusLine s{o.value(QStringLiteral("status")).toString(), o.value(QStringLiteral("ready")).toBool(),
                         o.value(QStringLiteral("error")).toString(), {}};
            for (const QJsonValue& d : o.value(QStringLiteral("devices")).toArray()) {
                s.devices << d.toObject().value(QStringLiteral("busid")).toString() + QLatin1Char(':') +
                                 (d.toObject().value(QStringLiteral("connected")).toBool() ? "1" : "0");
            }
            out << s;
        }
        return out;
    }
    int count(const char* marker) const { return int(raw.count(QByteArray(marker))); }
};

constexpr VirtualUsbTimings kFast{300, 40, 30};
const QString kBusy = QStringLiteral("A USB device operation is in progress. Try again in a moment.");
const QString kNotReady = QStringLiteral("Connect a USB device before starting the stream.");

QJsonObject command(const char* type, const QString& busid = {})
{
    QJsonObject o{{QStringLiteral("type"), QLatin1String(type)}};
    if (!busid.isEmpty()) {
        o.insert(QStringLiteral("busid"), busid);
    }
    return o;
}

// Ends a phase that would otherwise hang the test.
void armGuard(VirtualUsbPhase& phase, bool& stop, int ms = 10000)
{
    QTimer::singleShot(ms, &phase.waitLoop(), [&phase, &stop] {
        ADD_FAILURE() << "the phase did not end";
        stop = true;
        phase.waitLoop().quit();
    });
}

// An interactive phase that only the test's commands drive: its manager
// never gets ready by itself and no device pass comes in time. Its lines are
// recorded.
struct CommandDrivenPhase {
    CommandDrivenPhase() { manager.onAutoConnect = [] {}; }

    FakeUsbManager manager;
    Lines lines;
    bool stop = false;
    VirtualUsbPhase phase{manager, true, stop, [this](const QByteArray& l) { lines.raw << l; }, {300, 100000, 30}};
};

}

TEST(VirtualUsbPhaseTest, InteractiveStatusSequenceThenStart)
{
    FakeUsbManager manager;
    Lines lines;
    bool stop = false;
    VirtualUsbPhase phase(manager, true, stop, [&lines](const QByteArray& l) { lines.raw << l; }, kFast);
    manager.onAutoConnect = [&manager] { QTimer::singleShot(20, &manager, [&manager] { manager.becomeReady(); }); };
    // "usb-start" once the device pass has attached the devices.
    QObject::connect(&manager, &UsbPhaseManager::deviceConnected, &phase.waitLoop(), [&phase, &manager] {
        if (manager.rows.size() == 2 && manager.rows[1].connected) {
            QTimer::singleShot(0, &phase.waitLoop(), [&phase] { phase.handleUsbCommand(command("usb-start")); });
        }
    });
    armGuard(phase, stop);
    EXPECT_EQ(phase.run(nullptr), QString());

    EXPECT_EQ(manager.calls, (QStringList{"auto", "refresh", "connect-all"}));
    const QList<StatusLine> s = lines.statuses();
    ASSERT_GE(s.size(), 5);
    // First: before the attach, the initial status, not ready, no devices.
    EXPECT_EQ(s[0].status, QStringLiteral("연결 대기 중..."));
    EXPECT_FALSE(s[0].ready);
    EXPECT_TRUE(s[0].devices.isEmpty());
    EXPECT_EQ(s[1].status, QStringLiteral("연결됨")); // status change
    EXPECT_TRUE(s[2].ready);                          // readiness
    EXPECT_EQ(s.last().devices, (QStringList{"3-1:1", "3-2:1"}));
    EXPECT_EQ(lines.count(StreamProtocol::kUsbStartedMarker), 1);
    EXPECT_EQ(lines.raw.last(), QByteArray(StreamProtocol::kUsbStartedMarker));
}

TEST(VirtualUsbPhaseTest, StartIsRefusedUntilReadyAndTogglesAnswer)
{
    CommandDrivenPhase p;
    QTimer::singleShot(20, &p.phase.waitLoop(), [&] {
        p.phase.handleUsbCommand(command("usb-start"));
        p.manager.rows = {{QStringLiteral("3-1"), QStringLiteral("Gamepad"), false}};
        p.phase.handleUsbCommand(command("usb-toggle", QStringLiteral("9-9"))); // not listed
        p.phase.handleUsbCommand(command("usb-toggle"));                        // no busid
        p.phase.handleUsbCommand(command("usb-toggle", QStringLiteral("3-1")));
        p.phase.handleUsbCommand(command("usb-start"));
    });
    armGuard(p.phase, p.stop);
    EXPECT_EQ(p.phase.run(nullptr), QString());
    EXPECT_EQ(p.manager.calls, (QStringList{"auto", "connect 3-1"}));

    const QList<StatusLine> s = p.lines.statuses();
    // initial, refused start, two toggles that change nothing, the toggle's
    // device event and its answer.
    ASSERT_EQ(s.size(), 6);
    EXPECT_EQ(s[1].error, kNotReady);
    EXPECT_FALSE(s[1].ready);
    EXPECT_EQ(s[2].error, QString()); // the refusal text is cleared by the next command
    EXPECT_EQ(s[2].devices, QStringList{"3-1:0"});
    EXPECT_EQ(s[3].devices, QStringList{"3-1:0"});
    EXPECT_TRUE(s[5].ready);
    EXPECT_EQ(s[5].devices, QStringList{"3-1:1"});
    EXPECT_EQ(p.lines.raw.last(), QByteArray(StreamProtocol::kUsbStartedMarker));
}

TEST(VirtualUsbPhaseTest, CommandDuringAnOperationIsRefusedAndNotRunLater)
{
    CommandDrivenPhase p;
    // The refresh waits for its host in a nested loop; meanwhile the input
    // timer hands over two more commands.
    p.manager.duringRefresh = [&p] {
        QEventLoop hostWait;
        QTimer::singleShot(10, &hostWait, [&p] { p.phase.handleUsbCommand(command("usb-connect-all")); });
        QTimer::singleShot(20, &hostWait, [&p] { p.phase.handleUsbCommand(command("usb-start")); });
        QTimer::singleShot(60, &hostWait, &QEventLoop::quit);
        hostWait.exec();
    };
    QTimer::singleShot(20, &p.phase.waitLoop(), [&] {
        p.phase.handleUsbCommand(command("usb-refresh"));
        p.manager.duringRefresh = nullptr;
        p.stop = true; // the driver's stop: the flag, then the loop ends
        p.phase.waitLoop().quit();
    });
    armGuard(p.phase, p.stop);
    EXPECT_EQ(p.phase.run(nullptr), QString());
    EXPECT_EQ(p.manager.calls, (QStringList{"auto", "refresh"}));
    const QList<StatusLine> s = p.lines.statuses();
    int busy = 0;
    for (const StatusLine& line : s) {
        busy += line.error == kBusy ? 1 : 0;
    }
    EXPECT_EQ(busy, 2);
    // The refresh's own answer carries no error (the busy text was not kept).
    EXPECT_EQ(s.last().error, QString());
    EXPECT_EQ(p.lines.count(StreamProtocol::kUsbStartedMarker), 0);
}

TEST(VirtualUsbPhaseTest, NonInteractiveWaitsBoundedAndReportsNothing)
{
    struct Case {
        const char* what;
        std::function<void(FakeUsbManager&)> autoConnect;
        QString expectedError;
    };
    const Case cases[] = {
        {"ready", [](FakeUsbManager& m) { QTimer::singleShot(10, &m, [&m] { m.becomeReady(); }); }, QString()},
        {"manager error", [](FakeUsbManager& m) {
             QTimer::singleShot(10, &m, [&m] { emit m.error(QStringLiteral("SSH 연결 실패")); });
         },
         QStringLiteral("SSH 연결 실패")},
        {"never ready: the time limit", [](FakeUsbManager&) {},
         QStringLiteral("Could not connect to the USB devices.")},
    };
    for (const Case& c : cases) {
        FakeUsbManager manager;
        Lines lines;
        bool stop = false;
        VirtualUsbPhase phase(manager, false, stop, [&lines](const QByteArray& l) { lines.raw << l; }, kFast);
        manager.onAutoConnect = [&manager, &c] { c.autoConnect(manager); };
        armGuard(phase, stop);
        EXPECT_EQ(phase.run(nullptr), c.expectedError) << c.what;
        EXPECT_TRUE(lines.raw.isEmpty()) << c.what;
        // Commands are not the non-interactive form's business.
        phase.handleUsbCommand(command("usb-start"));
        EXPECT_TRUE(lines.raw.isEmpty()) << c.what;
        EXPECT_EQ(manager.calls, QStringList{"auto"}) << c.what;
    }
}

TEST(VirtualUsbPhaseTest, StopMidPhaseEndsWithoutErrorOrLaterLines)
{
    FakeUsbManager manager;
    Lines lines;
    bool stop = false;
    VirtualUsbPhase phase(manager, true, stop, [&lines](const QByteArray& l) { lines.raw << l; },
                          {300, 50, 30});
    manager.onAutoConnect = [&manager] { QTimer::singleShot(10, &manager, [&manager] { manager.becomeReady(); }); };
    // The stop comes after readiness, before the device pass is due.
    QObject::connect(&manager, &UsbPhaseManager::virtualUsbReady, &manager, [&phase, &stop, &manager] {
        QTimer::singleShot(10, &manager, [&phase, &stop, &manager] {
            stop = true;
            manager.setShuttingDown();
            phase.waitLoop().quit();
        });
    });
    armGuard(phase, stop);
    EXPECT_EQ(phase.run(nullptr), QString());
    const qsizetype written = lines.raw.size();
    // Whatever the phase had scheduled is gone with it.
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();
    EXPECT_EQ(lines.raw.size(), written);
    EXPECT_EQ(manager.calls, QStringList{"auto"});
    phase.handleUsbCommand(command("usb-refresh"));
    EXPECT_EQ(lines.raw.size(), written);
}

// The stop comes while a host request of the phase waits: the manager's
// request is aborted and the manager says so (its status and an error), as
// after any failed request. None of that reaches the launcher, which asked
// for the stop: the phase writes nothing more and ends without an error.
TEST(VirtualUsbPhaseTest, AStopDuringAHostRequestReportsNothingOfTheAbort)
{
    CommandDrivenPhase p;
    qsizetype writtenBeforeTheStop = -1;
    p.manager.duringRefresh = [&] {
        writtenBeforeTheStop = p.lines.raw.size();
        p.stop = true;
        p.manager.setShuttingDown();
        p.phase.waitLoop().quit();
        p.manager.status = QStringLiteral("네트워크 오류");
        emit p.manager.connectionStatusChanged(p.manager.status);
        emit p.manager.error(QStringLiteral("네트워크 오류: Request cancelled"));
    };
    QTimer::singleShot(20, &p.phase.waitLoop(), [&p] { p.phase.handleUsbCommand(command("usb-refresh")); });
    armGuard(p.phase, p.stop);
    EXPECT_EQ(p.phase.run(nullptr), QString());
    EXPECT_TRUE(p.manager.shuttingDown);
    ASSERT_GE(writtenBeforeTheStop, 1) << "the refresh did not run";
    EXPECT_EQ(p.lines.raw.mid(writtenBeforeTheStop).join('\n').toStdString(), "") << "written after the stop";
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
