// Signing in through the launcher's verbs against the fake rental service:
// what is trimmed, what is remembered and where the password goes; the user
// record, the keepalive and the notices that follow.

#include "launcherflowstest.h"

#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"
#include "support/qt_printers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

namespace {

// Dumps every key=value pair of the default store, one per line, so a test can search the whole
// store for a text. sync first writes this object's pending changes and reloads changes made on
// disk.
QString settingsText()
{
    QSettings settings;
    settings.sync();
    QString all;
    for (const QString& key : settings.allKeys()) {
        all += key + QLatin1Char('=') + settings.value(key).toString() + QLatin1Char('\n');
    }
    return all;
}

TEST_F(LauncherFlows, SignInRemembersTheAccountAndKeepsThePasswordOutOfTheSettings)
{
    // The second flag is the remember-password box; the third test passes rememberPassword in that
    // place.
    act(QStringLiteral("login-options"), QStringLiteral("true"), QStringLiteral("true"));
    // Blanks around the user name go; the password is sent as typed.
    act(QStringLiteral("login"), QStringLiteral("  tester "), QStringLiteral("tester-password "));
    // The fake service refuses this pair: the sign-in ends without success and shows a single
    // failure dialog.
    ASSERT_TRUE(waitFor([this] { return !m_probe->loginInProgress; }));
    EXPECT_FALSE(m_probe->loggedIn);
    EXPECT_EQ(dialogs(),
              QStringList {QStringLiteral("fail|로그인에 실패했습니다.|아이디 비밀번호를 확인해주세요.")});
    // Exactly one login POST is recorded, and its JSON body is read back from the recorded
    // request.
    const QList<QJsonObject> attempts = requests("POST", "/api/auth/users/login");
    ASSERT_EQ(attempts.size(), 1);
    const QJsonObject sent = QJsonDocument::fromJson(attempts[0].value(QStringLiteral("body")).toString().toUtf8()).object();
    EXPECT_EQ(sent.value(QStringLiteral("username")).toString(), QStringLiteral("tester"));
    EXPECT_EQ(sent.value(QStringLiteral("password")).toString(), QStringLiteral("tester-password "));
    // The name is remembered at once, a refused password never.
    EXPECT_EQ(QSettings().value(QStringLiteral("login/username")).toString(), QStringLiteral("tester"));
    EXPECT_EQ(m_secrets->size(), 0);
    // Closes the pending failure dialog before the next sign-in.
    accept();

    // A successful sign-in stores the password in the secret store under "login/" plus the user
    // name.
    signIn();
    EXPECT_EQ(m_secrets->read(QStringLiteral("login/tester")).secret, QStringLiteral("tester-password"));
    // The whole settings store is searched, so the password text must not appear under any key.
    EXPECT_FALSE(settingsText().contains(QStringLiteral("tester-password"))) << settingsText().toStdString();
    EXPECT_EQ(m_probe->savedAccounts.size(), 1);

    // The next run fills the form from the saved account.
    restartLauncher();
    EXPECT_EQ(m_probe->loginUserName, QStringLiteral("tester"));
    EXPECT_EQ(m_probe->loginPassword, QStringLiteral("tester-password"));
    // An unknown saved name leaves the form as it is.
    act(QStringLiteral("login-saved"), QStringLiteral("nobody"));
    EXPECT_EQ(m_probe->loginUserName, QStringLiteral("tester"));
    // Clearing the account removes it from the saved list, empties the password field, deletes the
    // secret and unticks remember-id.
    act(QStringLiteral("login-clear"), QStringLiteral("tester"));
    EXPECT_TRUE(m_probe->savedAccounts.isEmpty());
    EXPECT_TRUE(m_probe->loginPassword.isEmpty());
    EXPECT_EQ(m_secrets->size(), 0);
    EXPECT_FALSE(QSettings().value(QStringLiteral("login/rememberId")).toBool());
}

TEST_F(LauncherFlows, WithoutASecretStoreThePasswordIsNotSavedAndTheUserIsToldOnce)
{
    // From here on the secret store reports itself unavailable.
    m_secrets->setAvailable(false);
    act(QStringLiteral("login-options"), QStringLiteral("true"), QStringLiteral("true"));
    signIn();
    // The user is told once, through a single info dialog.
    EXPECT_EQ(dialogKinds().count(QStringLiteral("info")), 1);
    EXPECT_FALSE(settingsText().contains(QStringLiteral("tester-password")));
    EXPECT_TRUE(QSettings().value(QStringLiteral("login/passwordRef")).toString().isEmpty());

    // The box is unticked, on the window too, and stays so for the next run.
    EXPECT_FALSE(m_probe->rememberPassword);
    // Pushes the state to the window so the box shown there can be checked.
    m_probe->refreshStatus();
    ASSERT_TRUE(m_probe->ui->window) << m_probe->ui->windowError.toStdString();
    EXPECT_FALSE(m_probe->ui->window->flag("remember-password").value_or(true));
    EXPECT_FALSE(QSettings().value(QStringLiteral("login/rememberPw")).toBool());

    // A second save in the same run says nothing more.
    m_probe->saveLogin(QStringLiteral("tester"), QStringLiteral("tester-password"), true);
    EXPECT_EQ(dialogKinds().count(QStringLiteral("info")), 1);

    // The next run signs in with the boxes as the form shows them: nothing
    // is said about the password again.
    restartLauncher();
    EXPECT_TRUE(m_probe->rememberId);
    EXPECT_FALSE(m_probe->rememberPassword);
    // Passes the boxes exactly as the restarted form shows them.
    act(QStringLiteral("login-options"), QStringLiteral("true"),
        m_probe->rememberPassword ? QStringLiteral("true") : QStringLiteral("false"));
    signIn();
    EXPECT_TRUE(dialogKinds().isEmpty()) << dialogs().join(QLatin1Char('\n')).toStdString();
}

TEST_F(LauncherFlows, UserRecordSetsTheRemainingTimeAndTheStreamingProfile)
{
    // The use started 30 minutes and 30 seconds ago, so 30 whole minutes are in use. The remaining
    // 120 becomes 90, both in the text and in the shared counter.
    const QString start = QDateTime::currentDateTimeUtc().addSecs(-(30 * 60 + 30)).toString(Qt::ISODateWithMs);
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/users/user"),
                     {FakeService::json(200, QJsonDocument::fromJson(QStringLiteral(
                          R"({"result":true,"data":{"id":17,"username":"tester","remainingTime":120,"onlineGameId":"193",
                              "onlineGame":{"name":"Lineage"},
                              "userUseRecords":[{"computerId":42,"id":7001,"startAt":"%1"}]}})")
                                                                     .arg(start)
                                                                     .toUtf8())
                                                .object())});
    signIn();
    EXPECT_EQ(m_probe->remainingTimeText, QStringLiteral("남은시간:90분(사용중-30분)"));
    EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), 90);
    EXPECT_TRUE(m_probe->hasActiveUseRecord);
    // The user id 17 is stored as a string in the process-wide preferences, which are reset at the
    // end.
    EXPECT_EQ(StreamingPreferences::get()->lineageClassicAccount, QStringLiteral("17"));
    EXPECT_EQ(m_probe->startConfirmationText(), QStringLiteral("이용게임 : Lineage"));
    // The session's computer and record ids come from the first use record.
    EXPECT_EQ(m_manager->sessionComputerId(), QStringLiteral("42"));
    EXPECT_EQ(m_manager->clientSessionRecordId(), QJsonValue(7001));
    EXPECT_TRUE(dialogKinds().isEmpty());

    // Five minutes left: the warning comes with every record, not only the first.
    m_service.script(QStringLiteral("GET"), QStringLiteral("/api/users/user"),
                     {FakeService::json(200, QJsonObject {{QStringLiteral("data"),
                                                           QJsonObject {{QStringLiteral("username"), QStringLiteral("tester")},
                                                                        {QStringLiteral("remainingTime"), 5}}}})});
    // Each round must add one dialog, so the count equals the round number; a low-time warning is
    // repeated on every record.
    for (int round = 1; round <= 2; ++round) {
        m_manager->sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
        ASSERT_TRUE(waitFor([&] { return dialogKinds().size() == round; }));
    }
    EXPECT_EQ(dialogs().first(), QStringLiteral("fail|사용시간이 5분남았습니다.|충전 후 사용해주세요."));
    EXPECT_EQ(m_probe->remainingTimeText, QStringLiteral("남은시간:5분"));
    // Clears the process-wide account, so later tests do not inherit it.
    StreamingPreferences::get()->setLineageClassicAccount(QString());
}

TEST_F(LauncherFlows, KeepaliveLowTimeAndExhaustion)
{
    signIn();
    struct Step {
        int minutes;
        int lowTimeLines;
    };
    // 12: above the line; 8: logged once; 7: not again; 15 re-arms; 9 logs again.
    const Step steps[] = {{12, 0}, {8, 1}, {7, 1}, {15, 1}, {9, 2}};
    for (const Step& step : steps) {
        m_probe->onKivoKeepaliveReceived(QStringLiteral(R"({"remainingTime":%1,"result":true})").arg(step.minutes));
        EXPECT_EQ(m_probe->remainingTimeText, QStringLiteral("남은시간:%1분").arg(step.minutes));
        EXPECT_EQ(m_log->count(QtWarningMsg, QStringLiteral("[KivoSocket] remaining time ")), step.lowTimeLines)
            << step.minutes;
    }
    // Input that is not JSON logs one parse warning and leaves the launcher open.
    m_probe->onKivoKeepaliveReceived(QStringLiteral("not json"));
    EXPECT_EQ(m_log->count(QtWarningMsg, QStringLiteral("[KivoSocket] keepalive parse error")), 1);
    EXPECT_FALSE(m_probe->closing);

    // Exhaustion closes and requests shutdown, setting the remaining minutes to zero both locally
    // and in the shared counter.
    m_probe->onKivoKeepaliveReceived(QStringLiteral(R"({"result":false,"reason":"remaining_time_exhausted"})"));
    EXPECT_TRUE(m_probe->closing);
    EXPECT_TRUE(m_probe->shutdownRequested);
    EXPECT_EQ(m_probe->remainingMinutes, 0);
    EXPECT_EQ(NetworkManager::s_remainingMinutes.get(), 0);
    // No end of use: the launcher just ends.
    EXPECT_TRUE(requests("POST", "/api/shops/computers/client-session/end").isEmpty());
}

TEST_F(LauncherFlows, NoticesAreReadOnceWithCleanTitles)
{
    // The answer is only taken while a request is pending.
    m_probe->noticeRequestPending = true;
    m_probe->onGetNoticeFinished(QStringLiteral(
        R"({"data":{"rows":[{"title":"점검 안내","contents":"<b>일요일</b>"},{"title":"\ufe0f\ufe0f","contents":"둘"}]}})"));
    ASSERT_EQ(m_probe->notices.size(), 2);
    EXPECT_EQ(m_probe->notices[0].title, QStringLiteral("점검 안내"));
    EXPECT_EQ(m_probe->notices[0].contents, QStringLiteral("<b>일요일</b>"));
    // A title made only of variation selectors is replaced with the default title.
    EXPECT_EQ(m_probe->notices[1].title, QStringLiteral("공지"));
    // A second answer without a request is ignored.
    m_probe->onGetNoticeFinished(QStringLiteral(R"({"data":{"rows":[]}})"));
    EXPECT_EQ(m_probe->notices.size(), 2);
    // The window pages through them: the index the panel shows stays within
    // the rows.
    ASSERT_NE(m_probe->ui, nullptr);
    ASSERT_TRUE(m_probe->ui->window) << m_probe->ui->windowError.toStdString();
    const auto& window = *m_probe->ui->window;
    ASSERT_EQ(window.notice_rows().rowCount(), 2u);
    EXPECT_TRUE(window.notice_visible());
    // Pairs of asked and shown index: 5 is past the last row and shows index 1.
    const std::pair<int, int> pages[] = {{0, 0}, {1, 1}, {5, 1}};
    for (const auto& [asked, shown] : pages) {
        window.set_notice_index(asked);
        EXPECT_EQ(window.current_notice_index(), shown) << asked;
    }
    // A pending request answered with a JSON array logs one parse warning and keeps the two
    // notices.
    m_probe->noticeRequestPending = true;
    m_probe->onGetNoticeFinished(QStringLiteral("[1]"));
    EXPECT_EQ(m_log->count(QtWarningMsg, QStringLiteral("Failed to parse announcement response")), 1);
    EXPECT_EQ(m_probe->notices.size(), 2);
}

}
