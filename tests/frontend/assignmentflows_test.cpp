// From the start button to the app list: the assignment request and its
// replies (assigning, assigned, queue, restarting), automatic connection from
// the queue, and the automatic pairing with the PIN that the fake rental
// service hands to the fake GameStream host.

#include "launcherflowstest.h"

#include "backend/computermodel.h"
#include "backend/fakehost.h"
#include "service/networkmanager.h"
#include "support/qt_printers.h"
#include "ui/launcher/kivowindow.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <string>

namespace {

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

const char kSwitchOn[] = "/api/users/queue/auto-connect";
const char kSwitchOff[] = "/api/users/queue/disable-auto-connect";
const char kQueueReply[] = R"({"result":false,"data":{"count":3,"position":2}})";

QString pinOf(const QJsonObject& request)
{
    return QJsonDocument::fromJson(request.value(QStringLiteral("body")).toString().toUtf8())
        .object()
        .value(QStringLiteral("pin"))
        .toString();
}

class AssignmentFlows : public LauncherFlows {
protected:
    void remain(const QList<FakeService::Reply>& replies)
    {
        m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/computers/remain"), replies);
    }
    // Signs in and waits in the queue with automatic connection (the queue
    // at position 2, its polls left to the test). `switchOn` answers the
    // switch-on; the switches go again after 200 ms.
    void waitInTheQueue(const FakeService::Reply& switchOn)
    {
        remain({FakeService::json(200, object(kQueueReply))});
        m_service.script(QStringLiteral("POST"), QLatin1String(kSwitchOn), {switchOn});
        ASSERT_NO_FATAL_FAILURE(signIn());
        ASSERT_NO_FATAL_FAILURE(pressStart());
        ASSERT_TRUE(waitFor([this] { return dialogKinds() == QStringList {QStringLiteral("queue")}; }));
        m_probe->autoConnectRetryTimer.setInterval(200);
        accept(true);
        ASSERT_TRUE(m_probe->autoConnectActive);
    }
    qsizetype sent(const char* method, const char* path) const { return requests(method, path).size(); }
    QStringList pinsSent() const
    {
        QStringList pins;
        for (const QJsonObject& request : requests("POST", "/api/shops/computers/connect2")) {
            pins << pinOf(request);
        }
        return pins;
    }

    QTemporaryDir m_dir;
};

TEST_F(AssignmentFlows, AssigningThenAssignedPairsWithTheRelayedPinAndOpensTheApps)
{
    const QString pinFile = m_dir.filePath(QStringLiteral("pin"));
    FakeHost host({QStringLiteral("--pin-file"), pinFile});
    m_service.relayPins(pinFile);
    remain({FakeService::json(200, object(R"({"result":false,"data":{"assigning":true}})")),
            FakeService::json(200, assignedReply(host.httpPort()))});
    signIn();
    pressStart();
    EXPECT_TRUE(m_probe->preparingConnection);

    ASSERT_TRUE(waitFor([this] { return m_probe->currentPage == QLatin1String("apps"); }, 30000))
        << dialogs().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(m_probe->preparingConnection);
    EXPECT_TRUE(m_probe->preparationCompleted);
    EXPECT_FALSE(m_probe->connectionBusy);
    EXPECT_TRUE(dialogKinds().isEmpty()) << dialogs().join(QLatin1Char('\n')).toStdString();

    // Both assignment requests carry the retry flag and the session id; the
    // second is the one-second re-poll of "assigning".
    const QStringList sent = queries("GET", "/api/shops/computers/remain");
    ASSERT_EQ(sent.size(), 2);
    const QString expected = QStringLiteral("assignmentRetry=true&clientSessionId=") + m_manager->clientSessionId();
    EXPECT_EQ(sent[0], expected);
    EXPECT_EQ(sent[1], expected);
    // The PIN went to the service before and when the pairing started: the
    // same four digits each time.
    const QStringList pins = pinsSent();
    ASSERT_GE(pins.size(), 2);
    EXPECT_EQ(pins.count(pins.first()), pins.size());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}$")).match(pins.first()).hasMatch());
    ASSERT_TRUE(waitFor([this] { return !requests("POST", "/api/shops/computers/connect-complete").isEmpty(); }));
    EXPECT_EQ(m_probe->appsComputerId, m_probe->assignedComputerId);
    EXPECT_EQ(m_manager->clientSessionRecordId(), QJsonValue(7001));
    const int row = m_probe->computerModel->getComputerIndex(m_probe->assignedComputerId);
    ASSERT_GE(row, 0);
    EXPECT_EQ(m_probe->computerModel->data(m_probe->computerModel->index(row), ComputerModel::NameRole).toString(),
              QStringLiteral("ki-vo"));
}

// The window's close button right after 확인 of the start: its question
// stays on the window when the pairing succeeds a moment later.
TEST_F(AssignmentFlows, ACloseRequestDuringTheStartKeepsItsQuestionWhenThePairingSucceeds)
{
    const QString pinFile = m_dir.filePath(QStringLiteral("pin"));
    FakeHost host({QStringLiteral("--pin-file"), pinFile});
    m_service.relayPins(pinFile);
    remain({FakeService::json(200, assignedReply(host.httpPort()))});
    signIn();
    pressStart();
    m_probe->handleCloseRequest();
    ASSERT_EQ(dialogKinds(), QStringList {QStringLiteral("exit")});
    const std::string asked = m_probe->ui->window->text("dialog-key").value_or("");

    ASSERT_TRUE(waitFor([this] { return m_probe->currentPage == QLatin1String("apps"); }, 30000))
        << dialogs().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(m_probe->preparationCompleted);
    EXPECT_EQ(dialogKinds(), QStringList {QStringLiteral("exit")}) << "the close request's question was dropped";
    EXPECT_EQ(m_probe->ui->window->text("dialog-key").value_or(""), asked);
}

TEST_F(AssignmentFlows, AWrongPinThreeTimesEndsTheAttempt)
{
    const QString pinFile = m_dir.filePath(QStringLiteral("pin"));
    FakeHost host({QStringLiteral("--pin-file"), pinFile});
    m_service.relayPins(pinFile, true);
    remain({FakeService::json(200, assignedReply(host.httpPort()))});
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }, 40000));
    EXPECT_EQ(dialogs(),
              QStringList {QStringLiteral("error|페어링에 실패했습니다. 시작하기를 다시 눌러주세요.|PIN 확인에 실패했습니다.")});
    EXPECT_EQ(m_probe->autoPairAttempts, 3);
    EXPECT_FALSE(m_probe->preparingConnection);
    EXPECT_EQ(m_probe->currentPage, QStringLiteral("home"));
    // Three pairing runs, each announcing the same PIN twice; the last
    // announcement may still be on its way when the refusal is shown.
    EXPECT_TRUE(waitFor([this] { return pinsSent().size() >= 6; }));
    const QStringList pins = pinsSent();
    EXPECT_EQ(pins.size(), 6);
    EXPECT_EQ(pins.count(pins.value(0)), 6);
}

TEST_F(AssignmentFlows, RefusedPinEndsTheAttemptAndTheLatePairingIsDropped)
{
    const QString pinFile = m_dir.filePath(QStringLiteral("pin"));
    FakeHost host({QStringLiteral("--pin-file"), pinFile});
    // The first PIN is taken; the second, sent when the pairing starts, is
    // refused while the host still waits for its PIN.
    m_service.script(QStringLiteral("POST"), QStringLiteral("/api/shops/computers/connect2"),
                     {FakeService::json(200, object(R"({"result":true})")),
                      FakeService::json(400, object(R"({"result":false,"message":"not your PC"})"))});
    remain({FakeService::json(200, assignedReply(host.httpPort()))});
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }, 20000));
    EXPECT_EQ(dialogs(), QStringList {QStringLiteral(
                                      "error|연결 요청에 실패했습니다.|로그아웃 후 다시 로그인하여 재시도해주세요.")});
    EXPECT_FALSE(m_probe->preparingConnection);
    EXPECT_TRUE(m_probe->assignedComputerId.isEmpty());

    // The host now gets its PIN after all; its pairing result belongs to
    // the failed attempt and changes nothing.
    const QStringList pins = pinsSent();
    ASSERT_FALSE(pins.isEmpty());
    QFile file(pinFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pins.first().toLatin1());
    file.close();
    ASSERT_TRUE(waitFor([this] { return m_log->contains(QStringLiteral("Ignoring stale pairing completion")); }, 20000));
    EXPECT_EQ(m_probe->currentPage, QStringLiteral("home"));
    EXPECT_EQ(dialogKinds().size(), 1);
    EXPECT_TRUE(requests("POST", "/api/shops/computers/connect-complete").isEmpty());
}

TEST_F(AssignmentFlows, StaleHostAddCompletionsAreDropped)
{
    signIn();
    const int generation = m_probe->preparationGeneration;
    m_probe->onComputerAddCompleted(true, false, QStringLiteral("uuid-1"), generation);
    EXPECT_TRUE(m_probe->assignedComputerId.isEmpty());
    EXPECT_EQ(m_log->count(QtInfoMsg, QStringLiteral("Ignoring stale computer add completion: generation=")), 1);
    EXPECT_TRUE(m_log->contains(QStringLiteral("expected= %1").arg(generation)));

    // A second completion for an attempt that has its host already.
    m_probe->setPreparingConnection(true);
    m_probe->assignmentActive = true;
    m_probe->assignedComputerId = QStringLiteral("uuid-1");
    m_probe->onComputerAddCompleted(true, false, QStringLiteral("uuid-2"), m_probe->preparationGeneration);
    EXPECT_EQ(m_probe->assignedComputerId, QStringLiteral("uuid-1"));
    EXPECT_EQ(m_log->count(QtInfoMsg, QStringLiteral("Ignoring stale computer add completion")), 2);
    // A PIN answer of an older generation shows nothing.
    m_probe->onConnectTryFinished(QStringLiteral(R"({"result":false})"), m_probe->preparationGeneration - 1);
    EXPECT_TRUE(dialogKinds().isEmpty());
}

TEST_F(AssignmentFlows, QueueWithAutoConnectPollsByPositionUntilAssigned)
{
    const QString pinFile = m_dir.filePath(QStringLiteral("pin"));
    FakeHost host({QStringLiteral("--pin-file"), pinFile});
    m_service.relayPins(pinFile);
    remain({FakeService::json(200, object(R"({"result":false,"data":{"count":3,"position":2}})"))});
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
    ASSERT_EQ(dialogKinds(), QStringList {QStringLiteral("queue")});
    EXPECT_EQ(front()->message,
              QStringLiteral("남은 컴퓨터가 없습니다.\n현재 총 3명 대기중입니다.\n2번째이십니다."));
    EXPECT_FALSE(m_probe->preparingConnection);
    accept(true);
    ASSERT_TRUE(waitFor([this] { return !requests("POST", "/api/users/queue/auto-connect").isEmpty(); }));
    EXPECT_TRUE(m_probe->autoConnectActive);
    EXPECT_EQ(m_probe->assignedPollingTimer.interval(), 30000);
    EXPECT_EQ(m_probe->connectionBusyText, QStringLiteral("대기열 2번째 | 자동 접속 대기 중..."));

    struct Poll {
        const char* position;
        int interval;
        const char* busyText;
    };
    const Poll polls[] = {
        {R"({"result":true,"data":{"count":3,"position":1}})", 10000, "대기열 1번째 | 자동 접속 대기 중..."},
        {R"({"result":true,"data":{"count":9,"position":7}})", 60000, "대기열 7번째 | 자동 접속 대기 중..."},
        // An unusable answer keeps the last position.
        {R"({"result":false})", 60000, "대기열 7번째 | 자동 접속 대기 중..."},
    };
    for (const Poll& poll : polls) {
        m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/queue-position"),
                         {FakeService::json(200, object(poll.position))});
        const int before = int(requests("GET", "/api/shops/queue-position").size());
        m_probe->onAssignedPollTimer();
        ASSERT_TRUE(waitFor([&] { return requests("GET", "/api/shops/queue-position").size() > before; }));
        ASSERT_TRUE(waitFor([&] { return m_probe->assignedPollingTimer.interval() == poll.interval; }))
            << poll.position;
        EXPECT_EQ(m_probe->connectionBusyText, QString::fromUtf8(poll.busyText));
        EXPECT_TRUE(m_probe->assignedPollingTimer.isActive());
    }

    // Assigned: a new assignment request without a confirmation, then the PC.
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/users/computer/assigned"),
                     {FakeService::json(200, object(R"({"result":true,"data":{"assigned":true}})"))});
    remain({FakeService::json(200, assignedReply(host.httpPort()))});
    m_probe->onAssignedPollTimer();
    ASSERT_TRUE(waitFor([this] { return m_probe->currentPage == QLatin1String("apps"); }, 30000))
        << dialogs().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(m_probe->autoConnectActive);
    EXPECT_FALSE(m_probe->assignedPollingTimer.isActive());
    EXPECT_EQ(requests("GET", "/api/shops/computers/remain").size(), 2);
}

TEST_F(AssignmentFlows, CancelDuringTheQueueWaitTurnsAutoConnectOffOnTheService)
{
    remain({FakeService::json(200, object(R"({"result":false,"data":{"count":0}})"))});
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
    EXPECT_EQ(front()->message, QStringLiteral("남은 컴퓨터가 없습니다.\n현재 총 0명 대기중입니다.\n"
                                                        "서브 카운트는 대기열이 불가능합니다 죄송합니다."));
    accept(true);
    ASSERT_TRUE(m_probe->autoConnectActive);
    act(QStringLiteral("cancel"));
    EXPECT_FALSE(m_probe->autoConnectActive);
    EXPECT_FALSE(m_probe->connectionBusy);
    EXPECT_FALSE(m_probe->assignedPollingTimer.isActive());
    ASSERT_TRUE(waitFor([this] { return !requests("POST", "/api/users/queue/disable-auto-connect").isEmpty(); }));
    EXPECT_EQ(QJsonDocument::fromJson(requests("POST", "/api/users/queue/disable-auto-connect")
                                          .first()
                                          .value(QStringLiteral("body"))
                                          .toString()
                                          .toUtf8()),
              QJsonDocument(QJsonObject()));
}

// The service gone during the automatic queue and back on the same port: the
// overlay says that it cannot be reached while it does not answer and shows
// the queue again when it does; a cancel made while it is gone is sent again
// until the service gets it.
TEST_F(AssignmentFlows, TheQueueWaitSaysWhenTheServiceIsGoneAndItsCancelReachesItLater)
{
    const QString gone = QStringLiteral("서비스에 연결할 수 없습니다. 다시 연결하는 중입니다...");
    const QString queued = QStringLiteral("대기열 2번째 | 자동 접속 대기 중...");
    const auto queueReplies = [this] {
        remain({FakeService::json(200, object(R"({"result":false,"data":{"count":3,"position":2}})"))});
        m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/queue-position"),
                         {FakeService::json(200, object(R"({"result":true,"data":{"count":3,"position":2}})"))});
    };
    queueReplies();
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return dialogKinds() == QStringList {QStringLiteral("queue")}; }));
    accept(true);
    ASSERT_TRUE(waitFor([this] { return !requests("POST", "/api/users/queue/auto-connect").isEmpty(); }));
    ASSERT_EQ(m_probe->connectionBusyText, queued);
    m_probe->autoConnectRetryTimer.setInterval(200);

    // Gone: the next poll finds no service.
    m_service.stop();
    m_probe->onAssignedPollTimer();
    ASSERT_TRUE(waitFor([&] { return m_probe->connectionBusyText == gone; }))
        << m_probe->connectionBusyText.toStdString();
    EXPECT_TRUE(m_probe->connectionBusy);
    EXPECT_TRUE(m_probe->assignedPollingTimer.isActive());
    EXPECT_EQ(m_probe->assignedPollingTimer.interval(), 200) << "the poll waits its whole queue interval";

    // Back: its next answer brings the queue text back. The poll is held
    // while the service comes back, so that its first answer is the
    // scripted queue and not the service's default.
    m_probe->assignedPollingTimer.stop();
    m_service.restart();
    queueReplies();
    m_probe->assignedPollingTimer.stop();
    m_probe->onAssignedPollTimer();
    ASSERT_TRUE(waitFor([&] { return m_probe->connectionBusyText == queued; }, 20000))
        << m_probe->connectionBusyText.toStdString();
    EXPECT_EQ(m_probe->assignedPollingTimer.interval(), 30000);

    // Gone again, and the user cancels: the overlay goes at once, and the
    // service gets the cancel once it is back.
    m_service.stop();
    int switchesEnded = 0;
    const QMetaObject::Connection counting = QObject::connect(
        m_manager.get(), &NetworkManager::queueSwitchFinished, [&switchesEnded] { ++switchesEnded; });
    act(QStringLiteral("cancel"));
    EXPECT_FALSE(m_probe->autoConnectActive);
    EXPECT_FALSE(m_probe->connectionBusy);
    // Its request has failed before the service comes back.
    ASSERT_TRUE(waitFor([&switchesEnded] { return switchesEnded > 0; }));
    QObject::disconnect(counting);
    m_service.restart();
    ASSERT_TRUE(waitFor([this] { return !requests("POST", "/api/users/queue/disable-auto-connect").isEmpty(); }, 20000))
        << "the cancel that did not reach the service was not sent again";
    ASSERT_TRUE(waitFor([this] { return m_probe->autoConnectSwitchPending.isEmpty(); }));
    EXPECT_FALSE(m_probe->autoConnectRetryTimer.isActive());
    EXPECT_TRUE(dialogKinds().isEmpty()) << dialogs().join(QLatin1Char('\n')).toStdString();
}

// A cancel while the service still answers the switch to automatic
// connection waits for that answer: the service gets the two in the user's
// order, the cancel last.
TEST_F(AssignmentFlows, ACancelGoesOutAfterTheSwitchOnItsWay)
{
    remain({FakeService::json(200, object(R"({"result":false,"data":{"count":3,"position":2}})"))});
    m_service.script(QStringLiteral("POST"), QStringLiteral("/api/users/queue/auto-connect"),
                     {FakeService::json(200, object(R"({"result":true})"), 1000)});
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return dialogKinds() == QStringList {QStringLiteral("queue")}; }));
    QStringList seenAtTheSwitchsEnd;
    bool switched = false;
    const QMetaObject::Connection watching = QObject::connect(
        m_manager.get(), &NetworkManager::queueSwitchFinished, [&](const QString& path) {
            if (!switched && path.endsWith(QLatin1String("/auto-connect"))) {
                switched = true;
                for (const QJsonObject& request : requests("POST", "/api/users/queue/disable-auto-connect")) {
                    seenAtTheSwitchsEnd << request.value(QStringLiteral("path")).toString();
                }
            }
        });
    accept(true);
    act(QStringLiteral("cancel"));
    ASSERT_TRUE(waitFor([&switched] { return switched; }));
    QObject::disconnect(watching);
    EXPECT_TRUE(seenAtTheSwitchsEnd.isEmpty()) << "the cancel overtook the switch on its way";
    ASSERT_TRUE(waitFor([this] { return !requests("POST", "/api/users/queue/disable-auto-connect").isEmpty(); }));
    ASSERT_TRUE(waitFor([this] { return m_probe->autoConnectSwitchPending.isEmpty(); }));
    EXPECT_EQ(requests("POST", "/api/users/queue/auto-connect").size(), 1);
}

// A switch-on the service missed (503) goes again while the wait lasts, and
// never once the wait has ended, however it ended; the switch-off of a
// cancel still goes out.
TEST_F(AssignmentFlows, ASwitchOnTheServiceMissedIsNotSentOnceTheWaitEnds)
{
    const QString pinFile = m_dir.filePath(QStringLiteral("pin"));
    FakeHost host({QStringLiteral("--pin-file"), pinFile});
    const FakeService::Reply assigned = FakeService::json(200, object(R"({"result":true,"data":{"assigned":true}})"));
    const QString failed = QStringLiteral("fail|%1|로그아웃 후 다시 로그인하여 재시도해주세요.");
    enum class By { Poll, Cancel, LogOut };
    struct End {
        const char* name;
        By by;                         // the queue poll's answer, or the user's 자동 접속 취소 or 로그아웃
        FakeService::Reply poll;       // the queue poll's answer that ends the wait
        FakeService::Reply assignment; // the assignment request's answer after "assigned" (null: none asked)
        int preparationMs;             // the preparation's time limit (0: as it is)
        QString shown;                 // "apps", or the one dialog as "kind|title|message" (empty: none)
        bool switchedOff;
    };
    const FakeService::Reply none = FakeService::json(200, QJsonValue());
    const End ends[] = {
        {"a PC is taken", By::Poll, assigned, FakeService::json(200, assignedReply(host.httpPort())), 0,
         QStringLiteral("apps"), false},
        {"the start fails", By::Poll, assigned,
         FakeService::json(200, object(R"({"result":false,"message":"점검 중입니다."})")), 0,
         failed.arg(QStringLiteral("점검 중입니다.")), false},
        {"the preparation runs out of time", By::Poll, assigned,
         FakeService::json(200, object(R"({"result":false,"data":{"assigning":true}})")), 1500,
         failed.arg(QStringLiteral("연결 준비 시간이 초과되었습니다.")), false},
        {"the user cancels", By::Cancel, none, none, 0, QString(), true},
        {"the user logs out", By::LogOut, none, none, 0, QString(), true},
        {"the service refuses the sign-in", By::Poll, FakeService::json(401, object(R"({"result":false})")), none, 0,
         QString::fromUtf8(kSignInEndedDialog), false},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        restartLauncher();
        m_service.relayPins(pinFile);
        const qsizetype onBefore = sent("POST", kSwitchOn);
        ASSERT_NO_FATAL_FAILURE(waitInTheQueue(FakeService::json(503, object(R"({"result":false})"))));
        ASSERT_TRUE(waitFor([&] { return sent("POST", kSwitchOn) >= onBefore + 2; }))
            << "the switch-on the service missed was not sent again";

        const qsizetype offBefore = sent("POST", kSwitchOff);
        if (end.by == By::Cancel) {
            act(QStringLiteral("cancel"));
        } else if (end.by == By::LogOut) {
            m_probe->onLogoutDialogResult(false);
        } else {
            m_service.script(QStringLiteral("GET"), QStringLiteral("/api/users/computer/assigned"), {end.poll});
            if (!end.assignment.json.isNull()) {
                remain({end.assignment});
            }
            if (end.preparationMs > 0) {
                m_probe->preparationTimeoutTimer.setInterval(end.preparationMs);
            }
            m_probe->onAssignedPollTimer();
        }
        if (end.shown == QLatin1String("apps")) {
            ASSERT_TRUE(waitFor([this] { return m_probe->currentPage == QLatin1String("apps"); }, 30000))
                << dialogs().join(QLatin1Char('\n')).toStdString();
        } else if (!end.shown.isEmpty()) {
            ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
            EXPECT_EQ(dialogs().join(QLatin1Char('\n')).toStdString(), end.shown.toStdString());
        } else {
            ASSERT_TRUE(waitFor([&] { return sent("POST", kSwitchOff) > offBefore; }));
        }
        EXPECT_FALSE(m_probe->autoConnectActive);
        EXPECT_FALSE(m_probe->autoConnectSwitchPending == QLatin1String(kSwitchOn))
            << "the switch-on still waits to go out";

        // Once the switch on its way is answered, the service has recorded
        // every switch sent; from then on it would take a switch-on.
        ASSERT_TRUE(waitFor([this] { return !m_probe->autoConnectSwitchInFlight; }));
        const qsizetype onAtTheEnd = sent("POST", kSwitchOn);
        m_service.script(QStringLiteral("POST"), QLatin1String(kSwitchOn),
                         {FakeService::json(200, object(R"({"result":true})"))});
        EXPECT_FALSE(waitFor([&] { return sent("POST", kSwitchOn) > onAtTheEnd; }, 1500))
            << "a switch-on reached the service after the wait had ended";
        EXPECT_EQ(sent("POST", kSwitchOff) > offBefore, end.switchedOff);
    }
}

// A token the service refuses (401 or 403) during the queue wait, to a poll,
// to the assignment request after "assigned" or to the switch-on, ends the
// sign-in: the wait stops, the user is told, no request follows, and the
// answer logs out. A server error stays a service that is gone for now.
TEST_F(AssignmentFlows, ARefusedTokenInTheQueueWaitEndsTheSignIn)
{
    const QString gone = QStringLiteral("서비스에 연결할 수 없습니다. 다시 연결하는 중입니다...");
    struct Refusal {
        const char* name;
        const char* method;
        const char* path;
        FakeService::Reply reply;
        bool afterAssigned; // the poll says "assigned" first, so the assignment request follows
        bool signInEnds;
    };
    const Refusal refusals[] = {
        {"the queue poll, 401", "GET", "/api/users/computer/assigned", FakeService::json(401, object("{}")), false,
         true},
        {"the queue position, 403", "GET", "/api/shops/queue-position",
         FakeService::json(403, object(R"({"result":false})")), false, true},
        {"the assignment request, 401 with a message", "GET", "/api/shops/computers/remain",
         FakeService::json(401, object(R"({"result":false,"message":"Unauthorized"})")), true, true},
        {"the switch-on, 403", "POST", kSwitchOn, FakeService::json(403, object(R"({"result":false})")), false, true},
        {"the queue poll, 503", "GET", "/api/users/computer/assigned", FakeService::raw(503, QString()), false, false},
    };
    const auto requestsOfTheWait = [this] {
        return sent("GET", "/api/users/computer/assigned") + sent("GET", "/api/shops/queue-position")
               + sent("GET", "/api/shops/computers/remain") + sent("POST", kSwitchOn);
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        restartLauncher();
        // The polls answer as the service does by itself: not assigned, and
        // no place in the queue.
        for (const char* poll : {"/api/users/computer/assigned", "/api/shops/queue-position"}) {
            m_service.script(QStringLiteral("GET"), QLatin1String(poll), {});
        }
        const bool atTheSwitch = QLatin1String(refusal.path) == QLatin1String(kSwitchOn);
        ASSERT_NO_FATAL_FAILURE(
            waitInTheQueue(atTheSwitch ? refusal.reply : FakeService::json(200, object(R"({"result":true})"))));
        m_probe->remainRetryTimer.setInterval(200);
        if (!atTheSwitch) {
            ASSERT_TRUE(waitFor([this] { return m_probe->autoConnectSwitchPending.isEmpty(); }));
            if (refusal.afterAssigned) {
                m_service.script(QStringLiteral("GET"), QStringLiteral("/api/users/computer/assigned"),
                                 {FakeService::json(200, object(R"({"result":true,"data":{"assigned":true}})"))});
            }
            m_service.script(QLatin1String(refusal.method), QLatin1String(refusal.path), {refusal.reply});
            m_probe->onAssignedPollTimer();
        }
        if (!refusal.signInEnds) {
            ASSERT_TRUE(waitFor([&] { return m_probe->connectionBusyText == gone; }))
                << m_probe->connectionBusyText.toStdString();
            const qsizetype polls = requestsOfTheWait();
            EXPECT_TRUE(waitFor([&] { return requestsOfTheWait() > polls; })) << "no poll after the server error";
            EXPECT_TRUE(m_probe->autoConnectActive);
            EXPECT_TRUE(dialogKinds().isEmpty()) << dialogs().join(QLatin1Char('\n')).toStdString();
            continue;
        }
        if (!waitFor([this] { return !dialogKinds().isEmpty(); })) {
            ADD_FAILURE() << "the sign-in did not end; the overlay says: " << m_probe->connectionBusyText.toStdString();
            continue;
        }
        EXPECT_EQ(dialogs().join(QLatin1Char('\n')).toStdString(), kSignInEndedDialog);
        EXPECT_FALSE(m_probe->autoConnectActive);
        EXPECT_FALSE(m_probe->connectionBusy);
        EXPECT_FALSE(m_probe->assignedPollingTimer.isActive());
        EXPECT_FALSE(m_probe->remainRetryTimer.isActive());
        EXPECT_FALSE(m_probe->autoConnectRetryTimer.isActive());
        const qsizetype polls = requestsOfTheWait();
        EXPECT_FALSE(waitFor([&] { return requestsOfTheWait() > polls; }, 1500))
            << "the wait went on after the sign-in had ended";
        // Either answer ends the launcher.
        accept();
        EXPECT_FALSE(m_probe->loggedIn);
        EXPECT_TRUE(waitFor([this] { return m_probe->shutdownRequested; }));
    }
}

// A cancel that the service refuses is not sent again by itself: the user
// is told that it did not go through, with the service's reason when it
// gives one, and 다시 시도 sends it again.
TEST_F(AssignmentFlows, ACancelTheServiceRefusesIsReported)
{
    struct Refusal {
        const char* name;
        const char* body;
        const char* message; // the dialog's
    };
    const Refusal refusals[] = {
        {"with the service's reason", R"({"result":false,"message":"배정 중에는 대기를 취소할 수 없습니다."})",
         "배정 중에는 대기를 취소할 수 없습니다.\n배정되면 자동으로 연결될 수 있습니다."},
        {"without a reason", R"({"result":false})",
         "서비스가 요청을 거부했습니다. 배정되면 자동으로 연결될 수 있습니다."},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        restartLauncher();
        const qsizetype before = sent("POST", kSwitchOff);
        m_service.script(QStringLiteral("POST"), QLatin1String(kSwitchOff),
                         {FakeService::json(400, object(refusal.body)),
                          FakeService::json(200, object(R"({"result":true})"))});
        ASSERT_NO_FATAL_FAILURE(waitInTheQueue(FakeService::json(200, object(R"({"result":true})"))));
        ASSERT_TRUE(waitFor([this] { return m_probe->autoConnectSwitchPending.isEmpty(); }));
        act(QStringLiteral("cancel"));
        ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
        EXPECT_EQ(dialogs().join(QLatin1Char('\n')).toStdString(),
                  std::string("error|자동 접속 취소가 처리되지 않았습니다.|") + refusal.message);
        EXPECT_TRUE(m_probe->autoConnectSwitchPending.isEmpty());
        EXPECT_FALSE(m_probe->autoConnectRetryTimer.isActive());
        EXPECT_EQ(sent("POST", kSwitchOff), before + 1);

        // The user tries again: the second cancel reaches the service, which
        // takes it.
        ASSERT_NE(front(), nullptr);
        EXPECT_EQ(front()->acceptText.toStdString(), "다시 시도");
        accept();
        ASSERT_TRUE(waitFor([&] { return sent("POST", kSwitchOff) == before + 2; }))
            << "the second cancel did not reach the service";
        ASSERT_TRUE(waitFor([this] { return m_probe->autoConnectSwitchPending.isEmpty(); }));
        EXPECT_TRUE(dialogKinds().isEmpty()) << dialogs().join(QLatin1Char('\n')).toStdString();
    }
}

// A start cancelled while its request is on its way puts the busy overlay's
// default text back; the next start shows it, in Korean.
TEST_F(AssignmentFlows, StartAgainAfterCancelShowsTheDefaultBusyText)
{
    const FakeService::Reply slowQueue =
        FakeService::json(200, object(R"({"result":false,"data":{"count":1,"position":1}})"), 5000);
    remain({slowQueue, slowQueue});
    signIn();
    const auto overlay = [this] {
        m_probe->rebuildDirtyParts();
        const kivo_launcher::KiVoWindow& window = *m_probe->ui->window;
        return QString::fromStdString(window.text("status-text").value_or("<none>") + "|"
                                      + window.text("busy-cancel-text").value_or("<none>"))
               + (window.flag("busy").value_or(false) ? QStringLiteral("|busy") : QString());
    };
    const QString waiting = QStringLiteral("잠시만 기다려주세요...|연결 준비 취소|busy");

    pressStart();
    ASSERT_TRUE(waitFor([this] { return requests("GET", "/api/shops/computers/remain").size() == 1; }));
    EXPECT_EQ(overlay(), waiting);
    act(QStringLiteral("cancel"));
    EXPECT_FALSE(m_probe->connectionBusy);
    EXPECT_EQ(overlay(), QStringLiteral("|"));

    pressStart();
    ASSERT_TRUE(waitFor([this] { return requests("GET", "/api/shops/computers/remain").size() == 2; }));
    EXPECT_EQ(overlay(), waiting);
    EXPECT_EQ(m_probe->connectionBusyText, QStringLiteral("잠시만 기다려주세요..."));
}

TEST_F(AssignmentFlows, RestartingPcWithAndWithoutAutoConnect)
{
    remain({FakeService::json(200, object(R"({"result":false,"data":{"restarting":true}})"))});
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
    EXPECT_EQ(dialogs(), QStringList {QStringLiteral("fail|PC가 재시작 중입니다.|잠시 후 다시 시도해주세요.")});
    EXPECT_FALSE(m_probe->preparingConnection);
    EXPECT_FALSE(m_probe->connectionBusy);
    accept();

    // With auto-connect the request is repeated after the retry pause.
    m_probe->autoConnectActive = true;
    m_probe->remainRetryTimer.setInterval(50);
    m_probe->setPreparingConnection(true);
    m_probe->requestRemainingComputer(QString());
    ASSERT_TRUE(waitFor([this] { return requests("GET", "/api/shops/computers/remain").size() >= 3; }));
    EXPECT_TRUE(dialogKinds().isEmpty());
    EXPECT_EQ(m_probe->connectionBusyText, QStringLiteral("PC 재시작 중... 잠시 후 재시도합니다."));
    EXPECT_TRUE(m_probe->connectionBusy);
    act(QStringLiteral("cancel"));
    EXPECT_FALSE(m_probe->remainRetryTimer.isActive());
}

TEST_F(AssignmentFlows, AssigningForeverEndsInThePreparationTimeout)
{
    remain({FakeService::json(200, object(R"({"result":false,"data":{"assigning":true}})"))});
    signIn();
    m_probe->preparationTimeoutTimer.setInterval(1500);
    pressStart();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
    EXPECT_EQ(dialogs(), QStringList {QStringLiteral(
                                      "fail|연결 준비 시간이 초과되었습니다.|로그아웃 후 다시 로그인하여 재시도해주세요.")});
    // The one-second re-poll ran meanwhile, and stops with the attempt.
    const int sent = int(requests("GET", "/api/shops/computers/remain").size());
    EXPECT_GE(sent, 2);
    EXPECT_FALSE(m_probe->preparingConnection);
    EXPECT_FALSE(m_probe->assignmentStepTimer.isActive());
}

}
