// The assigned PC: its addition to the host manager, the automatic pairing
// with a PIN that the rental service also hands to the PC, the service's
// answer to that PIN, and the app list that opens after pairing. The same
// slots finish a host added and a pairing started by hand on the computers
// page. Every step carries the preparation generation it was made for and is
// dropped when that has changed. Main thread.

#include "frontend/slintfrontend.h"

#include "backend/appmodel.h"
#include "backend/computermanager.h"
#include "backend/computermodel.h"
#include "frontend/launcherreplies.h"
#include "service/networkmanager.h"

#include <QDebug>
#include <QTimer>

namespace {

// The host is looked up at most this many times, kStepDelayMs apart. Attempts 0 to 9 each retry
// after a miss, and attempt 10 shows the error about five seconds after the first lookup.
constexpr int kLookupAttempts = 10;
constexpr int kStepDelayMs = 500;
// The third PIN rejection in one preparation ends it with an error; the first two restart pairing.
constexpr int kWrongPinRuns = 3;
constexpr int kDirectLaunchDelayMs = 1000;
// Name given to the assigned host once pairing succeeds.
constexpr char kAssignedHostName[] = "ki-vo";

}

// Handles two cases: generation 0 while hostAddInProgress is a host added by hand, and the current
// preparation generation is the assigned host. Anything else is logged and dropped.
void SlintFrontend::onComputerAddCompleted(const QVariant& success, const QVariant& detectedPortBlocking,
                                           const QString& computerUuid, int generation, const QString& error)
{
    if (hostAddInProgress && generation == 0) {
        hostAddInProgress = false;
        busyMessage.clear();
        busyMessageShown = false;
        statusDirty = true;
        if (success.toBool()) {
            navigate(QStringLiteral("computers"));
        } else {
            // The cause first, then a blocked network where one was found.
            QStringList message;
            if (!error.isEmpty()) {
                message.append(error);
            }
            if (detectedPortBlocking.toBool()) {
                message.append(QStringLiteral("네트워크 차단이 감지되었습니다."));
            }
            showMessage(QStringLiteral("error"), QStringLiteral("PC를 추가하지 못했습니다."), message.join(QLatin1Char(' ')));
        }
        statusDirty = true;
        pageDirty = true;
        return;
    }
    // An empty assignedComputerId lets only the first completion of a preparation start pairing; a
    // repeated completion falls through to the stale log.
    if (preparingConnection && assignmentActive && generation == preparationGeneration
        && assignedComputerId.isEmpty()) {
        if (!success.toBool() || computerUuid.isEmpty()) {
            showConnectionError(QStringLiteral("컴퓨터에 연결하지 못했습니다. 시작하기를 다시 눌러주세요."), QString());
            // Port blocking is only logged on this path; the message the user sees does not
            // mention it.
            qInfo() << "Port blocking detected:" << detectedPortBlocking.toBool();
            return;
        }
        assignedComputerId = computerUuid;
        autoPairHost(0);
        return;
    }
    qInfo() << "Ignoring stale computer add completion: generation=" << generation
            << "expected=" << preparationGeneration;
}

// The PIN is made only while autoPairPin is empty, so lookup retries within this flow keep using
// one PIN. The attempt argument counts host lookups only.
void SlintFrontend::autoPairHost(int attempt)
{
    if (!preparingConnection || !assignmentActive || assignedComputerId.isEmpty()) {
        return;
    }
    if (autoPairPin.isEmpty()) {
        autoPairPin = computerModel->generatePinString();
    }
    if (attempt >= kLookupAttempts) {
        showConnectionError(QStringLiteral("연결할 컴퓨터 정보를 찾지 못했습니다. 시작하기를 다시 눌러주세요."), QString());
        return;
    }
    const int generation = preparationGeneration;
    // The host may not be in the model yet right after it is added, so the lookup is retried later
    // under the same generation.
    if (computerModel->getComputerIndex(assignedComputerId) < 0) {
        QTimer::singleShot(kStepDelayMs, this, [this, generation, attempt] { retryAutoPair(generation, attempt); });
        return;
    }
    // The PIN goes to the service first, and pairing with it starts only kStepDelayMs later in
    // autoPairStep.
    networkManager.sendPin(autoPairPin, generation);
    QTimer::singleShot(kStepDelayMs, this, [this, generation] { autoPairStep(generation); });
}

// A retry scheduled for an older preparation is dropped here instead of continuing a flow that has
// already been replaced.
void SlintFrontend::retryAutoPair(int generation, int attempt)
{
    if (generation == preparationGeneration) {
        autoPairHost(attempt + 1);
    }
}

void SlintFrontend::autoPairStep(int generation)
{
    // The flow is checked again because kStepDelayMs has passed since autoPairHost; the host can
    // also have disappeared in that time.
    if (generation != preparationGeneration || !preparingConnection || !assignmentActive) {
        return;
    }
    const int index = computerModel->getComputerIndex(assignedComputerId);
    if (index < 0) {
        showConnectionError(QStringLiteral("연결할 컴퓨터 정보를 찾지 못했습니다."), QString());
        return;
    }
    computerModel->pairComputer(index, autoPairPin, generation);
}

void SlintFrontend::onPairStarted(const QString& pin, int generation)
{
    // The PIN is sent again when pairing reports it started with the same PIN under the current
    // generation; PINs from other pairings are ignored.
    if (preparingConnection && assignmentActive && generation == preparationGeneration && pin == autoPairPin) {
        networkManager.sendPin(pin, generation);
    }
}

void SlintFrontend::onConnectTryFinished(const QString& response, int generation)
{
    if (!loggedIn || closing || !isOnHomeOrRoomSession() || !preparingConnection || !assignmentActive
        || generation != preparationGeneration || roomSessionGeneration >= 0) {
        return;
    }
    // Only a rejected reply acts here, by showing the error; an accepted one changes nothing.
    if (!launcher::connectReplyAccepted(response.toUtf8())) {
        showConnectionError(QStringLiteral("연결 요청에 실패했습니다."),
                            QStringLiteral("로그아웃 후 다시 로그인하여 재시도해주세요."));
    }
}

void SlintFrontend::onPairingCompleted(const QVariant& error, const QString& pin, const QString& computerUuid,
                                       int generation)
{
    // A pairing started by hand completes under generation 0 for the host it was started on. An
    // error text shows a failure, an empty pin means success and opens that host's apps, and a
    // returned pin shows the wrong-PIN message.
    if (generation == 0 && !manualPairComputerId.isEmpty() && manualPairComputerId == computerUuid) {
        const QString hostId = manualPairComputerId;
        manualPairComputerId.clear();
        manualPairPin.clear();
        removeQueuedDialogs({QStringLiteral("pair-pin")});
        const QString errorText = error.toString();
        if (error.isValid() && !errorText.isEmpty()) {
            showMessage(QStringLiteral("error"), QStringLiteral("페어링에 실패했습니다."), errorText);
        } else if (pin.isEmpty()) {
            showAppList(hostId, false);
        } else {
            showMessage(QStringLiteral("error"), QStringLiteral("페어링에 실패했습니다."),
                        QStringLiteral("PIN을 다시 확인해주세요."));
        }
        statusDirty = true;
        pageDirty = true;
        return;
    }

    if (!preparingConnection || !assignmentActive || generation != preparationGeneration
        || computerUuid != assignedComputerId) {
        qInfo() << "Ignoring stale pairing completion";
        return;
    }
    // A returned PIN counts as a rejection. Example: the first and second rejections restart from
    // lookup attempt 0, and the third shows the error.
    if (!pin.isEmpty()) {
        ++autoPairAttempts;
        if (autoPairAttempts >= kWrongPinRuns) {
            showConnectionError(QStringLiteral("페어링에 실패했습니다. 시작하기를 다시 눌러주세요."),
                                QStringLiteral("PIN 확인에 실패했습니다."));
        } else {
            autoPairHost(0);
        }
        return;
    }
    if (error.isValid() && !error.isNull()) {
        showConnectionError(QStringLiteral("페어링에 실패했습니다. 시작하기를 다시 눌러주세요."), error.toString());
        return;
    }
    // A repeated success within the same preparation is ignored, so the app list and direct launch
    // below run once.
    if (preparationCompleted) {
        qInfo() << "Pairing already handled, ignoring duplicate call";
        return;
    }
    preparationCompleted = true;
    clearQueuedGeneralDialogs();
    // When apps are already shown or a stream runs, preparation just ends without replacing the
    // model or navigating.
    if (currentPage == QLatin1String("apps") || isStreamProcessRunning()) {
        qInfo() << "Stream or app list already active, skipping pairing completion";
        setPreparingConnection(false);
        return;
    }
    const int index = computerModel->getComputerIndex(assignedComputerId);
    if (index < 0) {
        showConnectionError(QStringLiteral("연결할 컴퓨터 정보를 찾지 못했습니다."), QString());
        return;
    }
    computerModel->renameComputer(index, QLatin1String(kAssignedHostName));
    setConnectionBusy(false, QString());

    // The new model is built and checked before the old one is touched; when it has no launchable
    // apps it is deleted and the previous appModel stays.
    auto* model = new AppModel(this);
    model->initialize(computerManager, -1, false, assignedComputerId);
    if (!model->hasLaunchableApps()) {
        delete model;
        showConnectionError(QStringLiteral("원격하기 목록을 불러오지 못했습니다."),
                            QStringLiteral("컴퓨터가 준비 중일 수 있습니다. 시작하기를 다시 눌러주세요."));
        return;
    }
    delete appModel;
    appModel = model;
    appsComputerId = assignedComputerId;
    connect(appModel, &AppModel::computerLost, this, [this] { leaveAppsWhenIdle(); });
    connect(appModel, &QAbstractItemModel::modelReset, this, [this] { onModelChanged(); });
    connect(appModel, &QAbstractItemModel::dataChanged, this, [this] { onModelChanged(); });
    // The service is told the connection is complete before navigating to the app list.
    networkManager.connectComplete();
    navigate(QStringLiteral("apps"));
    setPreparingConnection(false);

    // Direct launch waits kDirectLaunchDelayMs and then runs only if the apps page for the same
    // host is still shown; the app index is fixed when the timer is set.
    const int directIndex = appModel->getDirectLaunchAppIndex();
    if (directIndex >= 0) {
        const QString hostId = appsComputerId;
        QTimer::singleShot(kDirectLaunchDelayMs, this, [this, directIndex, hostId] {
            if (currentPage == QLatin1String("apps") && appsComputerId == hostId && appModel != nullptr) {
                launchApp(directIndex);
            }
        });
    }
}

bool SlintFrontend::matchesActiveAssignment(const QString& hostId) const
{
    // An empty hostId never matches, even when assignedComputerId is empty too.
    return loggedIn && !closing && assignmentActive && !hostId.isEmpty() && hostId == assignedComputerId;
}
