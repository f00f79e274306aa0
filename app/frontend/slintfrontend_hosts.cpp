// Host and app operations: the item menus of the computers and apps pages,
// app launch and the opening of a host's app list.

#include "frontend/slintfrontend.h"

#include "backend/appmodel.h"
#include "backend/computermanager.h"
#include "backend/computermodel.h"
#include "backend/nvcomputer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QReadLocker>
#include <QTimer>

namespace {

// clearConnectionTestLine compares the busy line against this exact text, so both places must use
// this constant.
constexpr char8_t kConnectionTestText[] = u8"네트워크 연결을 테스트하는 중입니다...";
// The longest the test's line stays when no result comes.
constexpr int kConnectionTestLineMs = 15000;

// Resolves the role by its name from roleNames on every call and reads column 0 of the row. A null
// model, an out-of-range row or an unknown role name each yield an invalid QVariant.
QVariant roleData(const QAbstractItemModel* model, int row, const QByteArray& roleName)
{
    if (!model || row < 0 || row >= model->rowCount()) {
        return {};
    }
    const QHash<int, QByteArray> roles = model->roleNames();
    for (auto it = roles.cbegin(); it != roles.cend(); ++it) {
        if (it.value() == roleName) {
            return model->data(model->index(row, 0), it.key());
        }
    }
    return {};
}

}

// Each host's lock is held only while its UUID is compared. The first match in the sorted list is
// returned, or nullptr if there is none.
NvComputerPtr SlintFrontend::findComputer(const QString& uuid) const
{
    for (const NvComputerPtr& host : computerManager->sortedComputerList()) {
        QReadLocker lock(&host->lock);
        if (host->uuid == uuid) {
            return host;
        }
    }
    return nullptr;
}

bool SlintFrontend::isStreamProcessRunning() const
{
    // A null process counts as not running; a started process counts as running until Qt reports
    // it as NotRunning.
    return streamProcess && streamProcess->state() != QProcess::NotRunning;
}

QVariant SlintFrontend::appModelData(int row, const QByteArray& roleName) const
{
    return roleData(appModel, row, roleName);
}

QVariant SlintFrontend::computerModelData(int row, const QByteArray& roleName) const
{
    return roleData(computerModel, row, roleName);
}

// Handles the item menu of a host. "back", an unknown host, or a host missing from the model each
// clear the menu. An unrecognised operation only marks the page and status for rebuilding. Most
// operations queue a dialog or act on the model row looked up here.
void SlintFrontend::handleHostOperation(const QString& hostId, const QString& operation)
{
    if (operation == QLatin1String("back")) {
        menuComputerId.clear();
        statusDirty = true;
        pageDirty = true;
        return;
    }
    const NvComputerPtr host = findComputer(hostId);
    const int row = computerModel->getComputerIndex(hostId);
    if (!host || row < 0) {
        menuComputerId.clear();
        statusDirty = true;
        pageDirty = true;
        return;
    }
    QString name;
    {
        QReadLocker lock(&host->lock);
        name = host->name;
    }

    if (operation == QLatin1String("apps")) {
        showAppList(hostId, true);
    } else if (operation == QLatin1String("pair")) {
        if (!manualPairComputerId.isEmpty()) {
            // This early return also skips the dirty marking at the end, so the page is not
            // rebuilt for the refused request.
            return; // one manual pairing at a time
        }
        manualPairComputerId = hostId;
        // The same PIN is passed to pairComputer and shown in the dialog, so the user enters what
        // the model sends.
        manualPairPin = computerModel->generatePinString();
        computerModel->pairComputer(row, manualPairPin, 0);
        DialogRequest request;
        request.kind = QStringLiteral("pair-pin");
        request.title = QStringLiteral("%1 페어링").arg(name);
        request.message = QCoreApplication::translate(
                              "PcView", "Please enter %1 on your host PC. This dialog will close when pairing is completed.")
                              .arg(manualPairPin);
        request.acceptText = QStringLiteral("닫기");
        enqueueDialog(request);
    } else if (operation == QLatin1String("wake")) {
        computerModel->wakeComputer(row);
        showMessage(QStringLiteral("info"), QStringLiteral("%1 PC에 Wake-on-LAN 신호를 보냈습니다.").arg(name), QString());
    } else if (operation == QLatin1String("rename")) {
        DialogRequest request;
        request.kind = QStringLiteral("rename");
        request.title = QStringLiteral("PC 이름 변경");
        request.inputPlaceholder = QStringLiteral("새 이름");
        request.inputText = name;
        request.acceptText = QStringLiteral("변경");
        request.cancelText = QStringLiteral("취소");
        // The row is looked up again when the answer comes, since rows can move or vanish while
        // the dialog waits. A name that is blank after trimming is ignored.
        request.onResult = [this, hostId](const QString& input, bool) {
            const int current = computerModel->getComputerIndex(hostId);
            const QString newName = input.trimmed();
            if (current >= 0 && !newName.isEmpty()) {
                computerModel->renameComputer(current, newName);
            }
            statusDirty = true;
            pageDirty = true;
        };
        enqueueDialog(request);
    } else if (operation == QLatin1String("test")) {
        computerModel->testConnectionForComputer(row);
        setBusyMessage(QString::fromUtf8(kConnectionTestText), true);
        // If no result arrives within 15 s, the timer clears the test line. A result clears it
        // earlier through onConnectionTestCompleted.
        QTimer::singleShot(kConnectionTestLineMs, this, [this] { clearConnectionTestLine(); });
    } else if (operation == QLatin1String("details")) {
        showMessage(QStringLiteral("details"), name, computerModelData(row, "details").toString());
    } else if (operation == QLatin1String("delete")) {
        DialogRequest request;
        request.kind = QStringLiteral("delete-host");
        request.title = QStringLiteral("%1 PC를 삭제할까요?").arg(name);
        request.acceptText = QStringLiteral("삭제");
        request.cancelText = QStringLiteral("취소");
        // If the app list on screen belongs to this host, the app model is deleted first so
        // nothing keeps reading a deleted host. A host already gone since the dialog opened is
        // skipped.
        request.onResult = [this, hostId](const QString&, bool) {
            const int current = computerModel->getComputerIndex(hostId);
            if (current >= 0) {
                if (appsComputerId == hostId) {
                    delete appModel;
                    appModel = nullptr;
                    appsComputerId.clear();
                }
                computerModel->deleteComputer(current);
            }
            menuComputerId.clear();
            statusDirty = true;
            pageDirty = true;
        };
        enqueueDialog(request);
    }
    statusDirty = true;
    pageDirty = true;
}

// Defers the clearing through clearBusyMessageLater instead of clearing the line at once.
void SlintFrontend::clearConnectionTestLine()
{
    // Only while the line is still the test's: another operation's line
    // that replaced it stays.
    if (busyMessage == QString::fromUtf8(kConnectionTestText)) {
        clearBusyMessageLater();
    }
}

void SlintFrontend::handleAppOperation(int index, const QString& operation)
{
    // Without an app list, no operation applies and nothing is marked dirty.
    if (!appModel) {
        return;
    }
    if (operation == QLatin1String("back")) {
        menuAppIndex = -1;
    } else if (operation == QLatin1String("launch")) {
        menuAppIndex = -1;
        launchApp(index);
    } else if (operation == QLatin1String("direct-launch")) {
        // Flips the flag based on the model's current directLaunch value for that row.
        appModel->setAppDirectLaunch(index, !appModelData(index, "directLaunch").toBool());
    } else if (operation == QLatin1String("quit")) {
        const QString running = appModel->getRunningAppName();
        DialogRequest request;
        request.kind = QStringLiteral("quit-app");
        request.title = running.isEmpty()
                            ? QStringLiteral("아직 로딩이 되지 않았습니다. 종료하시겠습니까?")
                            : QCoreApplication::translate(
                                  "AppView", "Are you sure you want to quit %1? Any unsaved progress will be lost.")
                                  .arg(running);
        request.acceptText = QStringLiteral("예");
        request.cancelText = QStringLiteral("아니오");
        request.onResult = [this](const QString&, bool) {
            // The app model may have been replaced or deleted while the question waited. The busy
            // line is cleared after 10 s unless something else clears it first.
            if (!appModel) {
                return;
            }
            appModel->quitRunningApp();
            busyMessage = QStringLiteral("실행 중인 앱을 종료하는 중입니다...");
            busyMessageShown = true;
            statusDirty = true;
            QTimer::singleShot(10000, this, [this] { clearBusyMessageLater(); });
        };
        enqueueDialog(request);
    }
    statusDirty = true;
    pageDirty = true;
}

void SlintFrontend::launchApp(int index)
{
    // The index is range-checked here, since handleAppOperation passes it unchecked.
    if (!appModel || index < 0 || index >= appModel->rowCount()) {
        return;
    }
    // Refuses a second launch while one is starting or a stream process is still alive.
    if (launchInProgress || isStreamProcessRunning()) {
        qInfo() << "Slint frontend: connection launch already in progress";
        return;
    }
    const NvComputerPtr host = appModel->getComputer();
    if (!host) {
        qWarning() << "Slint frontend: app list host is no longer available";
        return;
    }
    const bool useVirtualUsb = appModelData(index, "useVirtualUsb").toBool();
    QString name = appModelData(index, "name").toString();
    QString uuid;
    {
        QReadLocker lock(&host->lock);
        uuid = host->uuid;
    }
    if (name.isEmpty()) {
        // An app without a name is launched as "Desktop".
        name = QStringLiteral("Desktop");
    }
    startManagedStream(uuid, name, useVirtualUsb);
}

// The new model is initialised before the old one is deleted, so appModel never points at freed
// memory. Direct launch waits one pass of Qt's events, and the QPointer becomes null if the model
// is deleted in the meantime.
void SlintFrontend::showAppList(const QString& hostId, bool launchDirect)
{
    auto* model = new AppModel(this);
    model->initialize(computerManager, -1, false, hostId);
    delete appModel;
    appModel = model;
    appsComputerId = hostId;

    connect(model, &AppModel::computerLost, this, [this] { leaveAppsWhenIdle(); });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { onModelChanged(); });
    connect(model, &QAbstractItemModel::dataChanged, this, [this] { onModelChanged(); });

    navigate(QStringLiteral("apps"));

    if (launchDirect) {
        QPointer<AppModel> weak(model);
        QTimer::singleShot(0, this, [this, weak] { launchDirectAppWhenReady(weak); });
    }
}

void SlintFrontend::launchDirectAppWhenReady(QPointer<AppModel> model)
{
    // Nothing is launched if the model was replaced or deleted, or if the user has left the apps
    // page. An index below 0 means no app is set for direct launch.
    if (!model || model.data() != appModel || currentPage != QLatin1String("apps")) {
        return;
    }
    const int index = appModel->getDirectLaunchAppIndex();
    if (index >= 0) {
        launchApp(index);
    }
}

void SlintFrontend::startHostAdd(const QString& input)
{
    // Blank input after trimming starts nothing. Otherwise the add-in-progress flag and busy line
    // are set before the manager starts adding the host.
    const QString address = input.trimmed();
    if (address.isEmpty()) {
        return;
    }
    hostAddInProgress = true;
    setBusyMessage(QStringLiteral("%1 PC를 추가하는 중입니다...").arg(address), true);
    computerManager->addNewHostManually(address, 0);
}
