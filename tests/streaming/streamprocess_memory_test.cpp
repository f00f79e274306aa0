// The real stream executable running session after session in one process
// against the fake GameStream host: its memory must not grow per session.

#include "streamprocessharness.h"
#include "support/residentset.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The recovery prompt's title for a lost connection, as the user sees it.
const QString kConnectionLost = QStringLiteral("연결이 끊어졌습니다");
constexpr auto kWindowLimit = 30s;

// The slope (kB per session) of the least-squares line through the samples.
double trendKbPerSession(const std::vector<std::pair<int, long>>& samples)
{
    double meanX = 0;
    double meanY = 0;
    for (const auto& [session, kb] : samples) {
        meanX += session;
        meanY += static_cast<double>(kb);
    }
    meanX /= static_cast<double>(samples.size());
    meanY /= static_cast<double>(samples.size());
    double covariance = 0;
    double variance = 0;
    for (const auto& [session, kb] : samples) {
        covariance += (session - meanX) * (static_cast<double>(kb) - meanY);
        variance += (session - meanX) * (session - meanX);
    }
    return covariance / variance;
}

}

// Session after session in one stream process (the host ends each with an
// error, the user reconnects) leave its memory where the first sessions put
// it: what a session builds is torn down with it, and what is loaded once
// (the graphics drivers above all) is loaded once per process.
//
// The resident set is sampled after every session from the tenth on (the
// first sessions fill allocator caches and load libraries), as the lowest of
// several looks over a second of streaming, and the rise of
// its trend line over those sessions is bounded, so one noisy sample neither
// fails nor hides a leak. A leak of half a megabyte a session (7.5 MB over
// the 15 measured sessions) fails it clearly.
//
// SDL's software renderer shows its picture on X11 through a hidden OpenGL
// renderer of its own. Under AddressSanitizer, Mesa's software OpenGL driver
// leaves anonymous memory behind with every window's context even in a bare
// SDL program that only creates and destroys a window and its renderer
// (120-250 kB a window; none with the system allocator, where the live heap
// grows by about 3 kB a window), which would drown what this test guards:
// here the trend with that path was about 450 kB a session, without it about
// 190 kB (235,776 kB after 2 sessions, 239,976 after 10, 243,072 after 30).
// So the picture is shown through plain X11 images.
TEST_F(StreamProcessTest, SessionAfterSessionInOneProcessKeepsItsMemoryFlat)
{
    constexpr int kSessions = 25;
    constexpr int kWarmSessions = 10;
    // Allowed rise of the trend line over the measured sessions.
    constexpr double kBoundKb = 7 * 1024;
    ASSERT_NO_FATAL_FAILURE(useStreamWindow());
    m_env.insert(QStringLiteral("SDL_FRAMEBUFFER_ACCELERATION"), QStringLiteral("0"));
    // Freed memory is reused at once, so the resident set shows what stays.
    m_env.insert(QStringLiteral("ASAN_OPTIONS"),
                 m_env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
    const auto fakeHost = streamingHost();
    FakeHost& fake = *fakeHost;
    StreamChild child;
    ASSERT_NO_FATAL_FAILURE(startStream(child, fake));

    const QJsonObject errorEnd{{QStringLiteral("op"), QStringLiteral("end")},
                               {QStringLiteral("how"), QStringLiteral("error")},
                               {QStringLiteral("code"), 0x800E9302LL}};
    std::vector<std::pair<int, long>> samples;
    std::string shown;
    for (int session = 2; session <= kSessions; session++) {
        ASSERT_TRUE(fake.command(errorEnd));
        const std::optional<testx::WindowInfo> prompt = m_x->waitForWindow(
            [](const testx::WindowInfo& w) { return w.title == kConnectionLost; }, kWindowLimit);
        ASSERT_TRUE(prompt.has_value()) << "session " << session << m_x->describeWindows();
        ASSERT_TRUE(testx::pressKey(m_xvfb.display(), prompt->id, QStringLiteral("Return")));
        ASSERT_TRUE(m_x->waitForNoWindow([](const testx::WindowInfo& w) { return w.title == kConnectionLost; },
                                         kWindowLimit));
        ASSERT_TRUE(child.waitForCount(kReady, session, kStreamStartMs)) << child.rawOutput().constData();
        ASSERT_TRUE(fake.waitForEvents(QStringLiteral("video-start"), session, kStreamStartMs));
        // The lowest of ten looks over a second: frames in flight come and
        // go (3 MB each), what a session leaves behind stays.
        long kb = -1;
        for (int look = 0; look < 10; look++) {
            const long now = testsupport::residentSetKb(child.processId());
            ASSERT_GT(now, 0);
            kb = kb < 0 ? now : std::min(kb, now);
            std::this_thread::sleep_for(100ms);
        }
        shown += " " + std::to_string(session) + ":" + std::to_string(kb);
        if (session >= kWarmSessions) {
            samples.emplace_back(session, kb);
        }
    }
    const double rise = trendKbPerSession(samples) * (kSessions - kWarmSessions);
    std::printf("stream process resident set (session:kB):%s; trend rise from session %d to %d: %.0f kB\n",
                shown.c_str(), kWarmSessions, kSessions, rise);
    RecordProperty("rss_kb_trend_rise", std::to_string(static_cast<long>(rise)));
    EXPECT_LT(rise, kBoundKb) << "resident set (session:kB):" << shown;

    child.send("STOP\n");
    EXPECT_EQ(child.finish(), 0) << child.rawOutput().constData();
}
