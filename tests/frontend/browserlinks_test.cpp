// Links that need a browser, with the launcher's own opener in place of the
// test's URL sink: when no browser can open an address (the opener program
// fails, there is none, or $BROWSER names a failing program), each link the
// launcher offers (홈페이지, the help panel's two links, 도움말 of the
// decoder warning) ends in a dialog that says so in Korean and holds the
// address as text to copy; a working opener gets the address and no dialog
// shows.

#include "frontendtestsupport.h"

#include "frontend/browseropener.h"
#include "frontend/launcherlinks.h"
#include "shell/systemproperties.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

namespace {

constexpr int kWaitMs = 10000;

class UnopenedLinkTest : public FrontendTest {
protected:
    void SetUp() override
    {
        FrontendTest::SetUp();
        ASSERT_TRUE(m_bin.isValid());
        m_path = qgetenv("PATH");
        m_browser = qgetenv("BROWSER");
        m_opener = std::make_unique<kivo_frontend::BrowserOpener>();
        QObject::connect(m_opener.get(), &kivo_frontend::BrowserOpener::failed, frontend.get(),
                         &SlintFrontend::showUnopenedLink);
    }

    void TearDown() override
    {
        qputenv("PATH", m_path);
        if (m_browser.isNull()) {
            qunsetenv("BROWSER");
        } else {
            qputenv("BROWSER", m_browser);
        }
        m_opener.reset();
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &UrlSink::instance(), "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &UrlSink::instance(), "open");
        FrontendTest::TearDown();
    }

    // A shell script `name` in the test's own program folder.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString path = m_bin.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        EXPECT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        return path;
    }

    // Runs Qt's events, deferred deletions included, until `done` holds or
    // the time is up.
    static bool waitUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }

    bool linkDialogShown() const { return queuedKinds().contains(QStringLiteral("link")); }

    struct Link {
        const char* name;
        std::function<void(SlintFrontendProbe&)> click;
        QString address;
    };

    static std::vector<Link> links()
    {
        const QString wiki = LauncherLinks::wikiPage(QStringLiteral("Fixing-Hardware-Decoding-Problems"));
        return {
            {"홈페이지", [](SlintFrontendProbe& p) { p.handleAction(QStringLiteral("open-website"), {}, {}); },
             LauncherLinks::serviceHomePage()},
            {"help panel: help",
             [](SlintFrontendProbe& p) { p.handleAction(QStringLiteral("open-url"), QStringLiteral("help"), {}); },
             LauncherLinks::helpPage()},
            {"help panel: virtual USB",
             [](SlintFrontendProbe& p) {
                 p.handleAction(QStringLiteral("open-url"), QStringLiteral("virtual-usb-help"), {});
             },
             LauncherLinks::virtualUsbHelpPage()},
            {"도움말 of the decoder warning",
             [wiki](SlintFrontendProbe& p) {
                 p.systemProperties->hasBrowser = true;
                 p.showWarning(QStringLiteral("hwdecoder"), QStringLiteral("디코더"), QStringLiteral("도움말"), wiki);
                 p.handleAction(QStringLiteral("dialog-help"), {}, {});
             },
             wiki},
        };
    }

    QTemporaryDir m_bin;
    QByteArray m_path;
    QByteArray m_browser;
    std::unique_ptr<kivo_frontend::BrowserOpener> m_opener;
};

TEST_F(UnopenedLinkTest, EveryLinkWithoutABrowserShowsItsAddress)
{
    struct NoBrowser {
        const char* name;
        std::function<void()> arrange;
    };
    const QString failingOpener = script(QStringLiteral("xdg-open"), "exit 3\n");
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    const NoBrowser setups[] = {
        {"xdg-open fails", [&] {
             qputenv("PATH", m_bin.path().toUtf8());
             qunsetenv("BROWSER");
         }},
        {"no opener at all", [&] {
             qputenv("PATH", empty.path().toUtf8());
             qunsetenv("BROWSER");
         }},
        {"BROWSER names a failing program", [&] {
             qputenv("PATH", empty.path().toUtf8());
             qputenv("BROWSER", "/bin/false");
         }},
    };
    ASSERT_FALSE(failingOpener.isEmpty());
    for (const NoBrowser& setup : setups) {
        setup.arrange();
        for (const Link& link : links()) {
            SCOPED_TRACE(std::string(setup.name) + ", " + link.name);
            link.click(*probe);
            ASSERT_TRUE(waitUntil([this] { return linkDialogShown(); })) << queuedKinds().join(',').toStdString();
            EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("link")});
            EXPECT_EQ(text("dialog-title"), "브라우저를 열 수 없습니다.");
            EXPECT_EQ(text("dialog-message"), "아래 주소를 복사해 브라우저에서 직접 열어주세요.");
            // The address in the dialog's text field, which shows because
            // its placeholder is set.
            EXPECT_EQ(text("dialog-input-text"), link.address.toStdString());
            EXPECT_FALSE(text("dialog-input-placeholder").empty());
            EXPECT_TRUE(UrlSink::instance().opened.isEmpty());
            probe->handleAction(QStringLiteral("dialog-confirm"), QString(), QStringLiteral("false"));
            EXPECT_TRUE(queuedKinds().isEmpty());
        }
    }
}

TEST_F(UnopenedLinkTest, AWorkingOpenerGetsTheAddressAndNoDialogShows)
{
    const QString received = m_bin.filePath(QStringLiteral("received"));
    script(QStringLiteral("xdg-open"), "printf '%s\\n' \"$1\" >> '" + received.toUtf8() + "'\n");
    qputenv("PATH", m_bin.path().toUtf8());
    QStringList expected;
    for (const Link& link : links()) {
        link.click(*probe);
        expected.append(link.address);
    }
    QStringList got;
    ASSERT_TRUE(waitUntil([&] {
        QFile file(received);
        got = file.open(QIODevice::ReadOnly)
                  ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                  : QStringList();
        return got.size() >= expected.size();
    }));
    got.sort();
    expected.sort();
    EXPECT_EQ(got, expected);

    // One more link once the opener fails (another one: the first may
    // still be running its script): its dialog is the only one.
    script(QStringLiteral("failing/xdg-open"), "exit 4\n");
    qputenv("PATH", m_bin.filePath(QStringLiteral("failing")).toUtf8());
    links().front().click(*probe);
    ASSERT_TRUE(waitUntil([this] { return linkDialogShown(); }));
    EXPECT_EQ(queuedKinds(), QStringList {QStringLiteral("link")});
    EXPECT_EQ(text("dialog-input-text"), LauncherLinks::serviceHomePage().toStdString());
}

}
