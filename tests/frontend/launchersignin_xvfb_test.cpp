// The real launcher on a private Xvfb server against the fake rental service
// and the fake GameStream host: signs in by typed keys, is offered the queue,
// and on the next start gets the assigned PC, pairs with the PIN the service
// relays and shows the PC's apps; the window's keys work after its
// operations menus are left. The controls clicked are found by their
// accessible labels; what the window shows is read from screenshots (the
// dialog card, the tiles) and its item listing; what went out from the
// service's request log.

#include "backend/fakehost.h"
#include "frontend/launcherelements.h"
#include "frontend/launcherxvfbfixture.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using namespace launcherxvfb;

// A field of the service's first sign-in request ("username", "password").
QString signInField(const FakeService& service, const char* field)
{
    const QList<QJsonObject> requests = service.requests(QStringLiteral("POST"), QStringLiteral("/api/auth/users/login"));
    if (requests.isEmpty()) {
        return {};
    }
    return QJsonDocument::fromJson(requests.first().value(QStringLiteral("body")).toString().toUtf8())
        .object()
        .value(QLatin1String(field))
        .toString();
}

QString signedInAs(const FakeService& service)
{
    return signInField(service, "username");
}

class LauncherSignInXvfb : public LauncherXvfbTest {
protected:
    // Starts the launcher and signs in; the fake host, to which the service
    // relays the PIN, is the PC the second start is given.
    void startAndSignIn()
    {
        const QString pinFile = QDir(m_workDir).filePath(QStringLiteral("pin"));
        m_host = std::make_unique<FakeHost>(QStringList {QStringLiteral("--pin-file"), pinFile});
        m_service.relayPins(pinFile);
        scriptQueueThenAssignment(*m_host);
        ASSERT_NO_FATAL_FAILURE(startLauncher());
        ASSERT_TRUE(signIn());
    }

    std::unique_ptr<FakeHost> m_host;
};

TEST_F(LauncherSignInXvfb, SignsInByKeysSeesTheQueueThenTheAssignedPc)
{
    ASSERT_NO_FATAL_FAILURE(startAndSignIn());
    EXPECT_EQ(requestCount("POST", "/api/auth/users/login"), 1);
    EXPECT_EQ(signedInAs(m_service), QStringLiteral("tester"));
    const std::optional<QImage> home = shot("2-signed-in");
    ASSERT_TRUE(home.has_value());
    const QRect page(m_window.x, m_window.y + 90, m_window.width, m_window.height - 90);
    EXPECT_LT(testx::countNear(*home, page, kAppTile, 8), 1000);

    ASSERT_NO_FATAL_FAILURE(queueThenOpenTheAssignedPc());
    // The embedded app picture covers most of each tile; the tile's own
    // colour still shows under the tinted picture.
    const std::optional<QImage> apps = shotWhen("4-assigned-pc", [&](const QImage& image) {
        return testx::countNear(image, page, kAppTile, 8) > 8000 && testx::countNear(image, page, kVirtualUsbTile, 8) > 8000;
    });
    ASSERT_TRUE(apps.has_value());
    EXPECT_LE(dialogCardPixels(), kCardShown);
    EXPECT_GT(testx::countNear(*apps, page, kAppTile, 8), 8000);
    EXPECT_GT(testx::countNear(*apps, page, kVirtualUsbTile, 8), 8000);
    EXPECT_EQ(requestCount("GET", "/api/shops/computers/remain"), 2);
    EXPECT_EQ(m_host->requests(QStringLiteral("pair")).size(), 5);
}


// The operations menus of the assigned PC's app and of the PC itself, opened
// by a right click on a tile and left through their "← 목록으로" tile or by
// Escape: each replaces the tiles, the clicked one with them, and the
// window's keys (Escape, Ctrl+,) still work after every exit.
TEST_F(LauncherSignInXvfb, WindowKeysWorkAfterLeavingTheOperationsMenus)
{
    constexpr std::string_view kBackToList = "← 목록으로";
    constexpr std::string_view kAddPc = "PC 추가";
    constexpr std::string_view kHostTile = "ki-vo";
    ASSERT_NO_FATAL_FAILURE(startAndSignIn());
    ASSERT_NO_FATAL_FAILURE(queueThenOpenTheAssignedPc());
    const auto shows = [this](std::string_view label) {
        std::string why;
        const bool shown = launcherelements::waitForControl(m_inspectSocket, label, 10s, why).has_value();
        EXPECT_TRUE(shown) << why;
        return shown;
    };

    // The app's menu, left again: Escape goes from the apps to the PC list.
    ASSERT_TRUE(clickControl(kAppTileLabel, 20s, 3));
    ASSERT_TRUE(clickControl(kBackToList));
    ASSERT_TRUE(shows(kAppTileLabel));
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    ASSERT_TRUE(shows(kAddPc)) << "Escape did nothing after the app menu";

    // The PC's menu, left again: Ctrl+, opens the settings and Escape
    // returns to the list.
    ASSERT_TRUE(clickControl(kHostTile, 20s, 3));
    ASSERT_TRUE(clickControl(kBackToList));
    ASSERT_TRUE(shows(kHostTile));
    ASSERT_TRUE(key(QStringLiteral("ctrl+comma")));
    EXPECT_TRUE(launcherelements::waitForNoLabel(m_inspectSocket, kAddPc, 10s)) << "Ctrl+, did nothing after the PC menu";
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    ASSERT_TRUE(shows(kAddPc));

    // The PC's menu left by its own keys: Escape closes the menu first,
    // then leaves the list for home.
    ASSERT_TRUE(clickControl(kHostTile, 20s, 3));
    ASSERT_TRUE(shows(kBackToList));
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    ASSERT_TRUE(launcherelements::waitForNoLabel(m_inspectSocket, kBackToList, 10s)) << "Escape did not close the PC menu";
    ASSERT_TRUE(shows(kHostTile));
    ASSERT_TRUE(shows(kAddPc)) << "Escape left the page with the menu";
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    EXPECT_TRUE(launcherelements::waitForNoLabel(m_inspectSocket, kAddPc, 10s)) << "Escape did nothing on the PC list";
}


// The sign-in sheet by keys only, with what the window lists: its prompt
// shows while it is open; the last "로그인" listed is its own button (the
// header's lies under it).
class LauncherSheetKeysXvfb : public LauncherXvfbTest {
protected:
    static constexpr std::string_view kPrompt = "계정정보를 입력해 로그인 해주세요";

    void openSheet()
    {
        ASSERT_TRUE(clickControl(kSignInButton));
        ASSERT_TRUE(launcherelements::waitForListing(
            m_inspectSocket, [](const auto& elements) { return !kivo_ui_test::findByLabel(elements, kPrompt).empty(); },
            20s))
            << "the sign-in sheet did not open";
    }

    // Waits until the sheet's log-in button is enabled, which it is once
    // both fields hold text.
    bool waitForSheetLogInEnabled()
    {
        std::vector<kivo_ui_test::Element> last;
        const bool enabled = launcherelements::waitForListing(
            m_inspectSocket,
            [](const auto& elements) {
                const auto buttons = kivo_ui_test::controlsByLabel(elements, kSignInButton);
                return buttons.size() == 2 && buttons.back()->enabled;
            },
            10s, &last);
        EXPECT_TRUE(enabled) << "the sheet's log-in button stayed disabled; focus on \""
                             << launcherelements::focusedName(last) << "\"";
        return enabled;
    }

    bool waitForText(std::string_view text, bool shown)
    {
        return launcherelements::waitForListing(
            m_inspectSocket,
            [&](const auto& elements) { return kivo_ui_test::findByLabel(elements, text).empty() != shown; }, 10s);
    }
};

// The title bar's close button (WM_DELETE_WINDOW) while the user types into
// the sheet: the quit question opens over the sheet at once; "아니오"
// leaves the sheet with its text and its keys, in the field the user was
// in (the ID field, then the password field), and the sign-in goes on.
TEST_F(LauncherSheetKeysXvfb, ACloseRequestAsksOverTheSheetAndNoReturnsToIt)
{
    constexpr std::string_view kQuestion = "종료하시겠습니까?";
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    ASSERT_NO_FATAL_FAILURE(openSheet());
    const auto askAndSayNo = [this, kQuestion](const char* shotName) {
        ASSERT_TRUE(m_x->sendCloseRequest(m_window.id));
        const bool asked = waitForText(kQuestion, true);
        shot(shotName);
        ASSERT_TRUE(asked) << "the quit question did not show over the sheet";
        ASSERT_TRUE(clickControl("아니오"));
        ASSERT_TRUE(waitForText(kQuestion, false));
        EXPECT_EQ(m_launcher.state(), QProcess::Running);
    };
    ASSERT_TRUE(type(QStringLiteral("tes")));
    ASSERT_NO_FATAL_FAILURE(askAndSayNo("close-request-over-sheet"));
    ASSERT_TRUE(type(QStringLiteral("ter")));
    ASSERT_TRUE(key(QStringLiteral("Tab")));
    ASSERT_TRUE(type(QStringLiteral("tester-")));
    ASSERT_NO_FATAL_FAILURE(askAndSayNo("close-request-over-password"));
    std::string keysOn;
    EXPECT_TRUE(launcherelements::waitForFocus(m_inspectSocket, "비밀번호", 10s, keysOn))
        << "after 아니오 the keys are on \"" << keysOn << "\"";
    ASSERT_TRUE(type(QStringLiteral("password")));
    ASSERT_TRUE(waitForSheetLogInEnabled());
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestCount("POST", "/api/auth/users/login") == 1; }, 20000));
    EXPECT_EQ(signedInAs(m_service), QStringLiteral("tester"));
    EXPECT_EQ(signInField(m_service, "password"), QStringLiteral("tester-password"));
}

// "삭제" by keys removes the last saved account and with it the row that
// held the keys: typing, Tab and Escape still work in the sheet.
TEST_F(LauncherSheetKeysXvfb, KeysStayInTheSheetAfterDeletingTheLastSavedAccount)
{
    {
        QSettings settings(m_settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("login/rememberId"), true);
        settings.setValue(QStringLiteral("login/username"), QStringLiteral("tester"));
        settings.setValue(QStringLiteral("login/savedAccountsJson"),
                          QStringLiteral(R"([{"username":"tester","passwordRef":""}])"));
    }
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    ASSERT_NO_FATAL_FAILURE(openSheet());
    std::string why;
    ASSERT_TRUE(launcherelements::waitForControl(m_inspectSocket, "삭제", 10s, why)) << why;

    // From the ID field back to "삭제", which deletes the account.
    ASSERT_TRUE(key(QStringLiteral("shift+Tab")));
    std::string keysOn;
    ASSERT_TRUE(launcherelements::waitForFocus(m_inspectSocket, "삭제", 10s, keysOn)) << "focus on \"" << keysOn << "\"";
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(waitForText("저장된 계정", false)) << "the saved account was not deleted";

    ASSERT_TRUE(type(QStringLiteral("tester")));
    ASSERT_TRUE(key(QStringLiteral("Tab")));
    ASSERT_TRUE(type(QStringLiteral("pw")));
    shot("keys-after-deleting-the-last-account");
    ASSERT_TRUE(waitForSheetLogInEnabled());
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    EXPECT_TRUE(waitForText(kPrompt, false)) << "Escape did not close the sheet";
    EXPECT_EQ(requestCount("POST", "/api/auth/users/login"), 0);
}

}
