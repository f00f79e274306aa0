// After an assignment: the reboot request and the wait for the PC, the room
// viewer's session (the fake viewer in place of the sibling program), the end
// of use with its retries and its permanent refusal, and the close button.

#include "launcherflowstest.h"

#include "service/networkmanager.h"
#include "support/qt_printers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

// Parses JSON text into an object for scripted answers; text that is not a JSON object yields an
// empty object, because QJsonDocument::object() returns one for a null or array document.
QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

using SessionFlows = LauncherFlows;

TEST_F(SessionFlows, RebootWaitsForThePcAndStartsAgain)
{
    // Three status answers in order: restarting, a 500 failure, then alive without restarting.
    // Only the third lets the wait end, so the test also shows that one failed poll does not stop
    // it.
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/computers/server-status"),
                     {FakeService::json(200, object(R"({"result":true,"data":{"assigned":true,"serverAlive":true,"restarting":true}})")),
                      FakeService::raw(500, QStringLiteral("busy")),
                      FakeService::json(200, object(R"({"result":true,"data":{"assigned":true,"serverAlive":true}})"))});
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/computers/remain"),
                     {FakeService::json(200, object(R"({"result":false,"data":{"assigning":true}})"))});
    signIn();
    // A 100 ms spacing makes the three status polls finish in a fraction of a second instead of
    // waiting at the launcher's own pace.
    m_probe->rebootWaitTimer.setInterval(100);
    m_probe->requestReboot();
    EXPECT_EQ(m_probe->connectionBusyText, QStringLiteral("재부팅 요청 전송 중..."));
    // A second request while the first is out does nothing.
    m_probe->requestReboot();
    // A request for a computer is the visible sign that the reboot wait has ended and the start
    // has begun again, so the checks below run only after it.
    ASSERT_TRUE(waitFor([this] { return !requests("GET", "/api/shops/computers/remain").isEmpty(); }));
    EXPECT_EQ(requests("POST", "/api/shops/computers/reboot").size(), 1);
    // The reboot request carries an empty JSON object as its body.
    EXPECT_EQ(QJsonDocument::fromJson(
                  requests("POST", "/api/shops/computers/reboot").first().value(QStringLiteral("body")).toString().toUtf8()),
              QJsonDocument(QJsonObject()));
    // Restarting, then a failed request, then back: three status requests.
    EXPECT_EQ(requests("GET", "/api/shops/computers/server-status").size(), 3);
    EXPECT_FALSE(m_probe->rebootWaitActive);
    EXPECT_TRUE(m_probe->preparingConnection);
    EXPECT_TRUE(m_log->contains(QStringLiteral("[RebootWait] PC alive; starting again")));
    EXPECT_TRUE(dialogKinds().isEmpty());
}

// No status answer is scripted here, so the wait ends only when the poll limit is reached.
TEST_F(SessionFlows, RebootWaitGivesUpAfterThirtyPolls)
{
    signIn();
    m_probe->rebootWaitTimer.setInterval(20);
    m_probe->requestReboot();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
    EXPECT_EQ(dialogs(),
              QStringList {QStringLiteral("fail|재부팅 대기 시간이 초과되었습니다.|수동으로 다시 시도해주세요.")});
    // At 0, 10, ..., 290 seconds.
    ASSERT_TRUE(waitFor([this] { return requests("GET", "/api/shops/computers/server-status").size() >= 30; }));
    // At 20 ms per poll, 200 ms leaves room for about ten more polls, so an extra poll after the
    // thirtieth would show up in the count below.
    QTest::qWait(200);
    EXPECT_EQ(requests("GET", "/api/shops/computers/server-status").size(), 30);
    EXPECT_FALSE(m_probe->rebootWaitActive);
    EXPECT_FALSE(m_probe->connectionBusy);
}

// A 500 answer to the reboot request itself shows the failure dialog and leaves neither the
// request nor the wait marked as active.
TEST_F(SessionFlows, RefusedRebootRequest)
{
    m_service.script(QStringLiteral("POST"), QStringLiteral("/api/shops/computers/reboot"),
                     {FakeService::json(500, object(R"({"result":false})"))});
    signIn();
    m_probe->requestReboot();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
    EXPECT_EQ(dialogs(), QStringList {QStringLiteral(
                                      "fail|재부팅 요청에 실패했습니다.|네트워크/서버 상태를 확인 후 다시 시도해주세요.")});
    EXPECT_FALSE(m_probe->rebootWaitActive);
    EXPECT_FALSE(m_probe->rebootRequestPending);
}

TEST_F(SessionFlows, EndOfUseRetriesUntilTheServiceAnswersThenLogsOut)
{
    // The first end-of-use request gets a 503 and is retried; the second is accepted.
    m_service.script(QStringLiteral("POST"), QStringLiteral("/api/shops/computers/client-session/end"),
                     {FakeService::json(503, object(R"({"result":false,"message":"busy"})")),
                      FakeService::json(200, object(R"({"result":true,"message":"ended"})"))});
    signIn();
    m_manager->setTimings({15000, 30000, 8000, 8000, 100});
    m_probe->onExitDialogResult(false);
    // A second confirmation does not start it again.
    m_probe->onExitDialogResult(true);
    EXPECT_FALSE(m_probe->keepOffline);
    ASSERT_TRUE(waitFor([this] { return m_probe->closing; }));
    const QList<QJsonObject> ends = requests("POST", "/api/shops/computers/client-session/end");
    // Exactly two end requests: the refused 503 one and the accepted retry.
    ASSERT_EQ(ends.size(), 2);
    // The body of the first end request carries offlineUse set to false, matching the dialog
    // answer.
    EXPECT_EQ(QJsonDocument::fromJson(ends[0].value(QStringLiteral("body")).toString().toUtf8())
                  .object()
                  .value(QStringLiteral("offlineUse")),
              QJsonValue(false));
    EXPECT_TRUE(m_log->contains(QStringLiteral("[ClientSession] end request failed; retrying:")));
    EXPECT_FALSE(m_probe->loggedIn);
    EXPECT_EQ(m_probe->remainingTimeText, QStringLiteral("-"));
    ASSERT_TRUE(waitFor([this] { return m_probe->shutdownRequested; }));
    // The close button does nothing once the end of use was asked for.
    m_probe->handleCloseRequest();
    EXPECT_TRUE(dialogKinds().isEmpty());
}

TEST_F(SessionFlows, EndOfUseWithoutAnAnswerKeepsRetrying)
{
    signIn();
    // The user record cannot be had: every round fails and is tried again.
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/users/user"), {FakeService::raw(503, QString())});
    // Clearing userLoaded makes each end-of-use round fetch the user record first, and the 503
    // scripted above makes every such fetch fail.
    m_probe->userLoaded = false;
    // Retries every 100 ms so that three failed rounds, counted by their warnings, arrive quickly.
    m_probe->endOfUseRetryTimer.setInterval(100);
    m_probe->onExitDialogResult(false);
    ASSERT_TRUE(waitFor([this] {
        return m_log->count(QtWarningMsg, QStringLiteral("[ClientSession] end request failed; retrying:")) >= 3;
    }));
    EXPECT_GE(requests("GET", "/api/users/user").size(), 3);
    EXPECT_EQ(m_probe->connectionBusyText,
              QStringLiteral("PC 사용 종료 확인 실패. 연결을 확인하며 다시 시도합니다..."));
    EXPECT_TRUE(m_probe->connectionBusy);
    EXPECT_FALSE(m_probe->closing);
    // No end request is ever sent, because each round stops at the failed user record.
    EXPECT_TRUE(requests("POST", "/api/shops/computers/client-session/end").isEmpty());
    // While the end of use is retrying, the close button opens no dialog.
    m_probe->handleCloseRequest();
    EXPECT_TRUE(dialogKinds().isEmpty());
}

TEST_F(SessionFlows, PermanentRefusalOfTheEndLogsOutWithOfflineUse)
{
    m_service.script(QStringLiteral("POST"), QStringLiteral("/api/shops/computers/client-session/end"),
                     {FakeService::json(409, object(R"({"result":false,"reason":"assignment_changed"})"))});
    signIn();
    m_probe->onExitDialogResult(false);
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
    ASSERT_EQ(dialogKinds(), QStringList {QStringLiteral("session-end-rejected")});
    EXPECT_EQ(front()->title, QStringLiteral("PC 사용 종료를 확인하지 못했습니다."));
    EXPECT_EQ(front()->message,
              QStringLiteral("PC 배정이 변경되어 사용 종료를 확인하지 못했습니다.\n확인하면 이 프로그램만 종료됩니다. "
                             "다시 로그인하여 PC 상태를 확인해주세요."));
    EXPECT_TRUE(m_probe->endOfUseAborted);
    EXPECT_FALSE(m_probe->connectionBusy);
    // Either answer ends the launcher.
    cancelDialog();
    EXPECT_TRUE(m_probe->closing);
    EXPECT_FALSE(m_probe->loggedIn);
    ASSERT_TRUE(waitFor([this] { return m_probe->shutdownRequested; }));
    EXPECT_EQ(requests("POST", "/api/shops/computers/client-session/end").size(), 1);
}

TEST_F(SessionFlows, CloseRequestsCloserThan300MsOpenOneDialog)
{
    // The controller may outlive this body: the clock owns its time.
    const auto clock = std::make_shared<qint64>(1000000);
    // Writing through this reference moves the controller's clock, since both point at the same
    // value.
    qint64& nowMs = *clock;
    m_probe->f.setClock([clock] { return *clock; });
    m_probe->handleCloseRequest();
    ASSERT_EQ(dialogKinds(), QStringList {QStringLiteral("quit")});
    // While the dialog is up, nothing more.
    nowMs += 300;
    m_probe->handleCloseRequest();
    EXPECT_EQ(dialogKinds().size(), 1);
    cancelDialog();
    // The spacing counts from the request that opened the dialog.
    nowMs = 1000000 + 299;
    m_probe->handleCloseRequest();
    EXPECT_TRUE(dialogKinds().isEmpty());
    nowMs = 1000000 + 300;
    m_probe->handleCloseRequest();
    EXPECT_EQ(dialogKinds(), QStringList {QStringLiteral("quit")});
    cancelDialog();

    // Signed in, the close button asks about the end of use instead.
    signIn();
    // The clock was at 1000300 when the last dialog opened, so adding 300 gives exactly the needed
    // spacing.
    nowMs += 300;
    m_probe->handleCloseRequest();
    EXPECT_EQ(dialogKinds(), QStringList {QStringLiteral("exit")});
}

// The room viewer: the fake viewer stands where the sibling program is looked
// for, and plays its part as told by KIVO_FAKE_VIEWER_MODE.
class RoomFlows : public LauncherFlows {
protected:
    // The temporary data directory, the record path and the viewer copy are all in place before
    // the base SetUp runs. XDG_DATA_HOME is set before installFakeViewer asks for the viewer path.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toUtf8());
        qputenv("KIVO_FAKE_VIEWER_RECORD", m_dir.filePath(QStringLiteral("viewer.json")).toUtf8());
        installFakeViewer();
        LauncherFlows::SetUp();
        // Each start here gets an assignment with computer id 42, session record id 9 and room
        // details, which hands the start to the room viewer.
        m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/computers/remain"),
                         {FakeService::json(200, object(R"({"result":true,"data":{"id":42,"clientSessionRecordId":9,
                              "halVernV2":{"hostId":"room-host-1","version":2,"transport":"BUD"}}})"))});
    }

    // The viewer is copied under a name that includes the process id, made executable (mode 755),
    // then renamed over the real path. The rename replaces the old file in one step, so the path
    // never holds a half-written copy.
    static void installFakeViewer()
    {
        const QString path = NetworkManager::halVernRoomViewerPath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        const QString staging = path + QStringLiteral(".%1").arg(QCoreApplication::applicationPid());
        // The staging name is removed first because QFile::copy does not overwrite an existing
        // file.
        QFile::remove(staging);
        ASSERT_TRUE(QFile::copy(QStringLiteral(KIVO_FAKE_ROOM_VIEWER), staging));
        QFile::setPermissions(staging, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                           | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        ASSERT_EQ(std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path).constData()), 0);
    }

    // Holds the data directory and the viewer's record file, and is removed with the fixture.
    QTemporaryDir m_dir;
};

TEST_F(RoomFlows, ReadyThenReconnectStartsAgainWithoutADialog)
{
    qputenv("KIVO_FAKE_VIEWER_MODE", "ready-wait");
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return m_probe->roomSessionRunning; }));
    EXPECT_EQ(m_probe->currentPage, QStringLiteral("stream"));
    EXPECT_TRUE(m_probe->sessionWindowActive);
    EXPECT_FALSE(m_probe->preparingConnection);
    EXPECT_TRUE(m_probe->isOnHomeOrRoomSession());
    // The session record id from the assignment answer is kept by the manager.
    EXPECT_EQ(m_manager->clientSessionRecordId(), QJsonValue(9));

    act(QStringLiteral("stream-reconnect"));
    // A second request for a computer shows that reconnecting started a new assignment rather than
    // only reopening the viewer.
    ASSERT_TRUE(waitFor([this] { return requests("GET", "/api/shops/computers/remain").size() >= 2; }));
    EXPECT_TRUE(dialogKinds().isEmpty()) << dialogs().join(QLatin1Char('\n')).toStdString();
    // The new attempt runs its own viewer.
    ASSERT_TRUE(waitFor([this] { return m_probe->roomSessionRunning; }));
    act(QStringLiteral("stream-stop"));
    // Stopping clears the room session's generation to -1 and returns to the home page.
    EXPECT_EQ(m_probe->roomSessionGeneration, -1);
    EXPECT_EQ(m_probe->currentPage, QStringLiteral("home"));
}

TEST_F(RoomFlows, ViewerLostWhileRunningShowsTheFailure)
{
    qputenv("KIVO_FAKE_VIEWER_MODE", "ready-then-crash");
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
    EXPECT_EQ(dialogs(),
              QStringList {QStringLiteral("fail|HalVern 원격 연결이 끊어졌습니다.|잠시 후 다시 시도해주세요.")});
    EXPECT_EQ(m_probe->currentPage, QStringLiteral("home"));
    EXPECT_FALSE(m_probe->sessionWindowActive);
}

TEST_F(RoomFlows, ViewerEndingBeforeReadyShowsTheStartFailure)
{
    qputenv("KIVO_FAKE_VIEWER_MODE", "exit-before-ready");
    signIn();
    pressStart();
    ASSERT_TRUE(waitFor([this] { return !dialogKinds().isEmpty(); }));
    EXPECT_EQ(dialogs(),
              QStringList {QStringLiteral("fail|HalVern 원격 연결을 시작하지 못했습니다.|잠시 후 다시 시도해주세요.")});
    EXPECT_FALSE(m_probe->preparingConnection);
}

TEST_F(RoomFlows, ReadyForAnAttemptThatFailedStopsTheViewer)
{
    qputenv("KIVO_FAKE_VIEWER_MODE", "ready-wait");
    signIn();
    const int generation = m_probe->preparationGeneration;
    // The room session's generation is set to a value that no current preparation holds, so the
    // ready signal below belongs to an attempt that already failed. It stops the viewer instead of
    // showing the stream page.
    m_probe->roomSessionGeneration = generation + 5;
    m_probe->onHalVernRoomSessionReady(generation + 5);
    EXPECT_EQ(m_probe->roomSessionGeneration, -1);
    EXPECT_FALSE(m_probe->roomSessionRunning);
    EXPECT_NE(m_probe->currentPage, QStringLiteral("stream"));
}

}
