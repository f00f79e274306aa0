// The host manager's compatibility download against the HTTPS fake of
// tests/fakes/shell_services, and what it decides for hosts the manager adds
// from the fake GameStream host, as the launcher's host list shows them.

#include "backend/computermodel.h"
#include "backend/logcapture.h"
#include "managertestutil.h"
#include "shell/compatfetcher.h"
#include "shell/fakeservices.h"
#include "support/qt_printers.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>

#include <gtest/gtest.h>

using backendtest::LogCapture;

namespace {

QString storedLatest()
{
    return QSettings().value(QStringLiteral("latestsupportedversion-v1")).toString();
}

class HostCompatibility : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_data.started());
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(m_data.caPath());
        QSslConfiguration::setDefaultConfiguration(config);
        QSettings settings;
        settings.remove(QStringLiteral("latestsupportedversion-v1"));
        settings.setValue(QStringLiteral("endpoints/dataServerBase"), m_data.baseUrl());
    }
    void TearDown() override
    {
        QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));
    }

    // A manager as the launcher makes one, once its download was handled.
    static std::unique_ptr<ComputerManager> startedManager()
    {
        auto manager = std::make_unique<ComputerManager>(nullptr);
        auto* fetcher = manager->findChild<CompatFetcher*>();
        EXPECT_NE(fetcher, nullptr) << "the manager owns no compatibility fetcher";
        if (fetcher != nullptr) {
            QSignalSpy finished(fetcher, &CompatFetcher::finished);
            EXPECT_TRUE(finished.wait(kSignalWaitMs)) << "the download never ended";
        }
        return manager;
    }

    int compatRequests() const
    {
        int n = 0;
        for (const QJsonObject& r : m_data.requests()) {
            n += r.value(QStringLiteral("path")).toString() == QStringLiteral("/compatibility/v1");
        }
        return n;
    }

    // Whether the launcher's host list shows the fake host (the one row) as
    // supported.
    static bool shownSupported(ComputerManager& manager)
    {
        ComputerModel model;
        model.initialize(&manager);
        EXPECT_EQ(model.rowCount(QModelIndex()), 1);
        return model.data(model.index(0, 0), ComputerModel::ServerSupportedRole).toBool();
    }

    FakeServices m_data {FakeServices::Transport::Https};
};

// Each start of the host manager downloads the list once; a host whose version
// is above it is unsupported, one at or below it supported.
TEST_F(HostCompatibility, TheManagersDownloadDecidesWhichHostsAreSupported)
{
    FakeHost newer({QStringLiteral("--gfeversion"), QStringLiteral("3.23.0.74")});
    FakeHost older({QStringLiteral("--gfeversion"), QStringLiteral("3.22.9")});

    m_data.writeFile(QStringLiteral("compatibility.txt"), "3.22.9\n");
    {
        std::unique_ptr<ComputerManager> manager = startedManager();
        EXPECT_EQ(compatRequests(), 1);
        EXPECT_EQ(storedLatest(), QStringLiteral("3.22.9"));
        LogCapture log;
        NvComputerPtr host = addHost(*manager, newer);
        ASSERT_NE(host, nullptr);
        EXPECT_FALSE(host->serverSupported);
        EXPECT_FALSE(shownSupported(*manager));
        EXPECT_TRUE(log.contains(QStringLiteral("GFE version 3.23.0.74 is not supported by this version of Tidewater")))
            << log.lines().join(u'\n').toStdString();
    }
    {
        std::unique_ptr<ComputerManager> manager = startedManager();
        NvComputerPtr host = addHost(*manager, older);
        ASSERT_NE(host, nullptr);
        EXPECT_TRUE(host->serverSupported);
        EXPECT_TRUE(shownSupported(*manager));
    }

    // A newer list on the next start lets the newer host in.
    m_data.writeFile(QStringLiteral("compatibility.txt"), "3.24\n");
    std::unique_ptr<ComputerManager> manager = startedManager();
    EXPECT_EQ(compatRequests(), 3);
    EXPECT_EQ(storedLatest(), QStringLiteral("3.24"));
    NvComputerPtr host = addHost(*manager, newer);
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->serverSupported);
    EXPECT_TRUE(shownSupported(*manager));
}

// A list the server refuses to give, or one too large to be a version, leaves
// the stored list in force: the host above it stays unsupported.
TEST_F(HostCompatibility, ARejectedListKeepsTheStoredOne)
{
    FakeHost newer({QStringLiteral("--gfeversion"), QStringLiteral("3.23.0.74")});
    m_data.writeFile(QStringLiteral("compatibility.txt"), "3.22.9");
    startedManager();
    ASSERT_EQ(storedLatest(), QStringLiteral("3.22.9"));

    struct Case {
        const char* name;
        const char* status; // or empty
        QByteArray body;
        const char* logged;
    };
    const Case cases[] = {
        {"server error", "503", "", "Failed to download latest compatibility data: ServiceUnavailableError"},
        {"missing list", "404", "", "Failed to download latest compatibility data: ContentNotFoundError"},
        {"oversized body", "", QByteArray(CompatFetcher::kMaxBodyBytes + 1, '9'),
         "Failed to download latest compatibility data: larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_data.root() + QStringLiteral("/status-compatibility.txt"));
        if (*c.status != '\0') {
            m_data.writeFile(QStringLiteral("status-compatibility.txt"), c.status);
        } else {
            m_data.writeFile(QStringLiteral("compatibility.txt"), c.body);
        }
        const int before = compatRequests();
        LogCapture log;
        std::unique_ptr<ComputerManager> manager = startedManager();
        EXPECT_EQ(compatRequests(), before + 1);
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.logged))) << log.lines().join(u'\n').toStdString();
        EXPECT_EQ(storedLatest(), QStringLiteral("3.22.9"));
        NvComputerPtr host = addHost(*manager, newer);
        ASSERT_NE(host, nullptr);
        EXPECT_FALSE(host->serverSupported);
        EXPECT_FALSE(shownSupported(*manager));
    }
}

}
