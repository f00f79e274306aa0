// The real launcher and stream child on a private Xvfb server, against the
// fake rental service and the fake host's whole stream: the PC paired
// through 시작하기 starts its host program anew with the same uniqueid and a
// new certificate. 원격하기 then says that the secure connection failed and
// that 시작하기 pairs again; 시작하기 pairs through the PIN the service relays,
// and 원격하기 streams the PC's picture.

#include "backend/fakehost.h"
#include "frontend/launcherelements.h"
#include "frontend/launcherxvfbfixture.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace launcherxvfb;

// The end of the stream child's sentence for a secure channel that failed.
constexpr std::string_view kPairAgain = "시작하기를 누르면 PC와 다시 페어링합니다.";

class ChangedCertificateXvfb : public LauncherXvfbTest {};

}

TEST_F(ChangedCertificateXvfb, StartPairsAgainAndTheStreamShowsThePicture)
{
    FakeHost host(streamingHostOptions());
    ASSERT_NO_FATAL_FAILURE(openTheAssignedPcForStreams(host));
    const unsigned long launcherId = m_window.id;
    const qsizetype pinsBefore = requestCount("POST", "/api/shops/computers/connect2");

    ASSERT_TRUE(host.restart());
    // The PC waits for the PIN that the service relays next.
    ASSERT_TRUE(QFile::remove(QDir(m_workDir).filePath(QStringLiteral("pin"))));

    // 원격하기 meets the new certificate: the failure's dialog says how to go on.
    ASSERT_TRUE(clickControl(kAppTileLabel));
    std::vector<kivo_ui_test::Element> shown;
    const bool told = launcherelements::waitForListing(
        m_inspectSocket,
        [](const std::vector<kivo_ui_test::Element>& elements) {
            for (const kivo_ui_test::Element& e : elements) {
                if (e.kind == "text" && e.text
                    && kivo_ui_test::plainText(*e.text).find(kPairAgain) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        60s, &shown);
    shot("changed-certificate-1-refused");
    ASSERT_TRUE(told) << "the dialog does not say that 시작하기 pairs again; " << shown.size() << " items shown\n"
                      << streamLogTail().toStdString();
    EXPECT_TRUE(host.requests(QStringLiteral("launch")).isEmpty());
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() <= kCardShown; }, 10000));

    // Home (Escape leads from the apps to the PCs, and from there home),
    // 시작하기 and its confirmation: the PIN goes to the service, the PC
    // pairs, its apps open again.
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    ASSERT_TRUE(launcherelements::waitForNoLabel(m_inspectSocket, kAppTileLabel, 10s));
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    ASSERT_TRUE(clickControl(kStartButton));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return requestCount("POST", "/api/shops/computers/connect-complete") == 2; }, 40000))
        << "PINs sent after the restart: " << requestCount("POST", "/api/shops/computers/connect2") - pinsBefore;
    ASSERT_TRUE(waitForStartToLeave());
    shot("changed-certificate-2-paired-again");

    // 원격하기 streams the PC's picture.
    ASSERT_TRUE(clickControl(kAppTileLabel));
    ASSERT_TRUE(host.waitForEvent(QStringLiteral("video-start"), 40000))
        << "launches: " << host.requests(QStringLiteral("launch")).size() << "\n" << streamLogTail().toStdString();
    const std::optional<testx::WindowInfo> stream =
        m_x->waitForWindow([&](const testx::WindowInfo& w) { return isStreamWindow(w, launcherId); }, 20s);
    ASSERT_TRUE(stream.has_value()) << m_x->describeWindows();
    EXPECT_EQ(waitForColourBars(*stream), 7) << m_x->describeWindows();
    shot("changed-certificate-3-stream");
    ASSERT_NO_FATAL_FAILURE(quitTheStream(host, *stream, launcherId, "changed-certificate-4-stopped"));
}
