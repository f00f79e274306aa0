// A PC paired through 시작하기 whose host program starts anew at its address
// with the same uniqueid and a new certificate. 시작하기 pairs again through
// the PIN that goes to the service, in the same run of the launcher and in a
// later one; the new certificate is pinned only then, and the app list and
// 원격하기's host snapshot reach the PC over HTTPS with it. A PIN pairing that
// fails at that address leaves the old pin, and HTTPS there stays refused.

#include "launcherflowstest.h"

#include "backend/appmodel.h"
#include "backend/computermodel.h"
#include "backend/fakehost.h"
#include "backend/pinnedcertificates.h"
#include "backend/testcerts.h"
#include "frontend/managedstreamlaunch.h"
#include "service/networkmanager.h"
#include "support/qt_printers.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace {

const char kPinFailed[] = "error|페어링에 실패했습니다. 시작하기를 다시 눌러주세요.|PIN 확인에 실패했습니다.";

class ChangedCertificateFlows : public LauncherFlows {
protected:
    // From the home page: 시작하기, and the apps page or a dialog.
    bool startAndWait()
    {
        pressStart();
        return waitFor([this] { return m_probe->currentPage == QLatin1String("apps") || !dialogKinds().isEmpty(); },
                       40000);
    }
    qsizetype pinsSent() const { return requests("POST", "/api/shops/computers/connect2").size(); }
    // What 원격하기 hands the stream child: the snapshot of the host record,
    // read back as the child reads it.
    std::unique_ptr<NvComputer> streamSnapshot(const QString& uuid)
    {
        const NvComputerPtr host = m_probe->findComputer(uuid);
        if (!host) {
            return nullptr;
        }
        QString warning;
        const std::unique_ptr<QTemporaryDir> dir = ManagedStreamLaunch::writeHostSnapshot(*host, &warning);
        if (!dir) {
            ADD_FAILURE() << warning.toStdString();
            return nullptr;
        }
        QSettings snapshot(ManagedStreamLaunch::snapshotFilePath(*dir), QSettings::IniFormat);
        return HostSnapshot::read(snapshot, uuid);
    }
};

}

TEST_F(ChangedCertificateFlows, StartPairsAgainAndOnlyThatPairingReplacesThePin)
{
    struct Row {
        const char* name;
        bool launcherRestarted; // the launcher runs anew between the PC's restart and 시작하기
        bool pinTaken;          // the PC takes the PIN the service relays
    };
    const Row rows[] = {
        {"the launcher still runs", false, true},
        {"the launcher ran anew", true, true},
        {"whoever answers at the address fails the pairing", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restartLauncher();
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString pinFile = dir.filePath(QStringLiteral("pin"));
        FakeHost host({QStringLiteral("--pin-file"), pinFile});
        m_service.relayPins(pinFile);
        m_service.script(QStringLiteral("GET"), QStringLiteral("/api/shops/computers/remain"),
                         {FakeService::json(200, assignedReply(host.httpPort()))});
        ASSERT_NO_FATAL_FAILURE(signIn());
        ASSERT_TRUE(startAndWait());
        ASSERT_EQ(m_probe->currentPage.toStdString(), "apps") << dialogs().join(QLatin1Char('\n')).toStdString();
        const QString uuid = m_probe->assignedComputerId;
        const QSslCertificate old = host.certificate();
        ASSERT_EQ(certificateName(PinnedCertificates::load(uuid)), certificateName(old));

        ASSERT_TRUE(host.restart());
        // The PC waits for the PIN that the service relays next.
        ASSERT_TRUE(QFile::remove(pinFile));
        if (row.launcherRestarted) {
            restartLauncher();
            ASSERT_NO_FATAL_FAILURE(signIn());
        }
        else {
            act(QStringLiteral("navigate"), QStringLiteral("home"));
            ASSERT_EQ(m_probe->currentPage.toStdString(), "home");
        }
        m_service.relayPins(pinFile, !row.pinTaken);
        const qsizetype pinsBefore = pinsSent();
        const qsizetype appListsBefore = host.requests(QStringLiteral("applist")).size();
        ASSERT_TRUE(startAndWait()) << "시작하기 came to no end";
        EXPECT_GT(pinsSent(), pinsBefore) << "no PIN went to the service";

        if (row.pinTaken) {
            ASSERT_EQ(m_probe->currentPage.toStdString(), "apps") << dialogs().join(QLatin1Char('\n')).toStdString();
            EXPECT_TRUE(dialogKinds().isEmpty()) << dialogs().join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(certificateName(PinnedCertificates::load(uuid)), certificateName(host.certificate()));
            ASSERT_NE(m_probe->appModel, nullptr);
            EXPECT_EQ(m_probe->appModel->rowCount(), 2);
            const QList<QJsonObject> appLists = host.requests(QStringLiteral("applist"));
            ASSERT_GT(appLists.size(), appListsBefore);
            EXPECT_EQ(appLists.last().value(QStringLiteral("scheme")).toString(), QStringLiteral("https"));
            // 원격하기 starts the stream child from this snapshot, which talks
            // HTTPS to the PC with the new pin first of all.
            const std::unique_ptr<NvComputer> snapshot = streamSnapshot(uuid);
            ASSERT_TRUE(snapshot);
            EXPECT_EQ(certificateName(snapshot->serverCertificate), certificateName(host.certificate()));
            EXPECT_EQ(httpsWithPin(snapshot->activeAddress, snapshot->activeHttpsPort, snapshot->serverCertificate),
                      "2 apps");
        }
        else {
            EXPECT_EQ(dialogs().join(QLatin1Char('\n')).toStdString(), kPinFailed);
            EXPECT_EQ(m_probe->currentPage.toStdString(), "home");
            EXPECT_EQ(certificateName(PinnedCertificates::load(uuid)), certificateName(old))
                << "a failed pairing replaced the pin";
            EXPECT_EQ(httpsWithPin(host.endpoint(), host.httpsPort(), PinnedCertificates::load(uuid)),
                      "not the pinned host");
        }
    }
}
