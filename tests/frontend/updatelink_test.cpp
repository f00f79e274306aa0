// The update offer opens its link only as an https address.

#include "launcherflowstest.h"

#include "service/networkmanager.h"
#include "support/qt_printers.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

namespace {

// Takes the addresses the launcher hands to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Each address the desktop was asked to open since the last clear, as text, in order.
    QStringList opened;

public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

TEST_F(LauncherFlows, UpdateLinkIsOpenedOnlyWhenHttps)
{
    UrlCatcher catcher;
    // Every scheme a case offers is routed to the catcher, so a rejected link is still observed
    // and nothing reaches a real handler.
    const QStringList schemes = {QStringLiteral("https"), QStringLiteral("http"), QStringLiteral("file"),
                                 QStringLiteral("ftp")};
    for (const QString& scheme : schemes) {
        QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    }
    struct Case {
        const char* offered;
        const char* opened;
    };
    // Only an https address with a host opens as offered; every other link, even the hostless
    // https one, falls back to the bare site.
    const Case cases[] = {
        {"https://kivo.gg/download/KiVo-6.6.0.exe", "https://kivo.gg/download/KiVo-6.6.0.exe"},
        {"http://kivo.gg/download/KiVo-6.6.0.exe", "https://kivo.gg"},
        {"file:///tmp/KiVo-6.6.0.exe", "https://kivo.gg"},
        {"ftp://kivo.gg/KiVo.exe", "https://kivo.gg"},
        {"https:///no-host", "https://kivo.gg"},
        {"", "https://kivo.gg"},
    };
    for (const Case& c : cases) {
        // Cleared per case so the expectation sees exactly this case's openings.
        catcher.opened.clear();
        m_probe->onUpdateAvailable(QStringLiteral("6.6.0"), QString::fromLatin1(c.offered));
        // A fatal check: without exactly one update dialog, accepting would be meaningless.
        ASSERT_EQ(dialogKinds(), QStringList {QStringLiteral("update")}) << c.offered;
        accept();
        EXPECT_EQ(catcher.opened, QStringList {QString::fromLatin1(c.opened)}) << c.offered;
    }
    // The catcher dies with the test, so it must not stay registered.
    for (const QString& scheme : schemes) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
}

}

#include "updatelink_test.moc"
