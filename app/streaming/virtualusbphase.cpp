/*
 * Runs the virtual-USB step before streaming inside a private QEventLoop and reports the manager's
 * state as status lines. run() wires the manager's signals to reportState(), defers the first
 * autoConnectVirtualUsb() until the loop runs, and blocks in exec(). In the non-interactive form
 * the loop ends on readiness, an error or the time limit; in the interactive form it ends on a
 * "usb-start" command while USB is ready, or when the driver quits it on a stop. Destroying the
 * loop afterwards drops every connection and pending timer, and handleUsbCommand() ignores
 * commands from then on.
 */
#include "streaming/virtualusbphase.h"

#include <QCoreApplication>
#include <QTimer>

VirtualUsbPhase::VirtualUsbPhase(UsbPhaseManager& manager, bool interactive, const bool& stopRequested,
                                 std::function<void(const QByteArray&)> writeLine, VirtualUsbTimings timings)
    : m_manager(manager)
    , m_interactive(interactive)
    , m_stopRequested(stopRequested)
    , m_writeLine(std::move(writeLine))
    , m_timings(timings)
    , m_wait(std::make_unique<QEventLoop>())
{
}

void VirtualUsbPhase::reportState()
{
    // A stopped start reports nothing more: what the manager says about the
    // requests the stop aborted is no news for the launcher.
    if (m_interactive && !m_stopRequested) {
        // Each status line carries the whole picture (status, readiness, last error, device list),
        // so any signal leads to one full report.
        m_writeLine(StreamProtocol::usbStatusLine(m_manager.connectionStatus(), usbReady(), m_errorText,
                                                  m_manager.devices()));
    }
}

// Saves and restores the previous flag rather than clearing it, so a nested call leaves an outer
// operation still marked busy.
void VirtualUsbPhase::runOperation(const std::function<void()>& operation)
{
    const bool before = m_operationInProgress;
    m_operationInProgress = true;
    operation();
    m_operationInProgress = before;
}

void VirtualUsbPhase::devicePass()
{
    if (m_stopRequested) {
        return;
    }
    runOperation([this] { m_manager.refreshDeviceList(); });
    // The delayed connect-all has the loop as its context, so it is dropped if run() returns
    // before the delay ends.
    QTimer::singleShot(m_timings.connectAllDelayMs, m_wait.get(),
                       [this] { runOperation([this] { m_manager.connectAllDevices(); }); });
}

QString VirtualUsbPhase::run(NvComputer* computer)
{
    // Every connection and single-shot has the loop as its context, so none
    // of them outlives the phase.
    const auto report = [this] { reportState(); };
    QObject::connect(&m_manager, &UsbPhaseManager::connectionStatusChanged, m_wait.get(), report);
    QObject::connect(&m_manager, &UsbPhaseManager::deviceListUpdated, m_wait.get(), report);
    QObject::connect(&m_manager, &UsbPhaseManager::deviceConnected, m_wait.get(), report);
    QObject::connect(&m_manager, &UsbPhaseManager::deviceDisconnected, m_wait.get(), report);
    QObject::connect(&m_manager, &UsbPhaseManager::error, m_wait.get(), [this](const QString& message) {
        m_errorText = message;
        reportState();
        if (!m_interactive) {
            m_wait->quit();
        }
    });
    QObject::connect(&m_manager, &UsbPhaseManager::virtualUsbReady, m_wait.get(), [this] {
        reportState();
        if (!m_interactive) {
            m_wait->quit();
            return;
        }
        // In the interactive form readiness does not end the phase; after refreshDelayMs a device
        // pass refreshes the list, and connectAllDelayMs later connects all devices.
        QTimer::singleShot(m_timings.refreshDelayMs, m_wait.get(), [this] { devicePass(); });
    });

    QTimer limit;
    if (!m_interactive) {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, m_wait.get(), &QEventLoop::quit);
        limit.start(m_timings.readyLimitMs);
    }
    // Deferred with a zero delay so the first report and the auto-connect run inside exec(), with
    // the signal connections above already in place.
    QTimer::singleShot(0, m_wait.get(), [this, computer] {
        if (m_stopRequested) {
            return;
        }
        runOperation([this, computer] {
            reportState();
            m_manager.autoConnectVirtualUsb(computer);
        });
    });

    m_wait->exec();
    // Destroying the loop disconnects every connection and pending single-shot made with it as
    // context; m_wait is then null, which handleUsbCommand() checks.
    m_wait.reset();

    // A stop returns empty even when USB is not ready, so the caller does not treat it as a
    // failure.
    if (m_stopRequested || usbReady()) {
        return {};
    }
    if (!m_errorText.isEmpty()) {
        return m_errorText;
    }
    return QCoreApplication::translate("QObject", "Could not connect to the USB devices.");
}

void VirtualUsbPhase::handleUsbCommand(const QJsonObject& command)
{
    if (!m_interactive || m_stopRequested || m_wait == nullptr) {
        return;
    }
    // A command arriving while a manager operation of the phase is still running gets only a busy
    // status line and is not carried out.
    if (m_operationInProgress) {
        m_writeLine(StreamProtocol::usbStatusLine(
            m_manager.connectionStatus(), usbReady(),
            QCoreApplication::translate("QObject", "A USB device operation is in progress. Try again in a moment."),
            m_manager.devices()));
        return;
    }
    m_operationInProgress = true;
    // Cleared so the report after this command shows only an error it or the manager raises now.
    m_errorText.clear();
    const QString type = StreamProtocol::commandType(command);
    if (type == QLatin1String("usb-start")) {
        if (usbReady()) {
            // Starting with USB ready ends the wait; run() then returns empty.
            m_writeLine(StreamProtocol::kUsbStartedMarker);
            m_wait->quit();
            m_operationInProgress = false;
            return;
        }
        m_errorText = QCoreApplication::translate("QObject", "Connect a USB device before starting the stream.");
    }
    else if (type == QLatin1String("usb-refresh")) {
        m_manager.refreshDeviceList();
    }
    else if (type == QLatin1String("usb-connect-all")) {
        m_manager.connectAllDevices();
    }
    else if (type == QLatin1String("usb-toggle")) {
        const QString busid = command.value(QLatin1String("busid")).toString();
        for (const StreamProtocol::UsbDeviceRow& row : m_manager.devices()) {
            // An empty busid matches no row, so the toggle does nothing but report.
            if (!busid.isEmpty() && row.busid == busid) {
                if (row.connected) {
                    m_manager.disconnectDevice(busid);
                }
                else {
                    m_manager.connectDevice(busid);
                }
                break;
            }
        }
    }
    reportState();
    m_operationInProgress = false;
}
