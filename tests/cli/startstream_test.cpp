// The stream action up to the session against the fake host: finding the
// host and the app, the running-app rules and the failures; then the
// session's connection start: launch, resume, or refusal when another app
// runs; and the launch check's warning about gamepads without a mapping.

#include "backend/computermanager.h"
#include "backend/fakehost.h"
#include "backend/pinnedcertificates.h"
#include "streaming/startstream.h"
#include "launchertestutil.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"
#include "support/qt_printers.h"
#include "support/xvfb.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <SDL.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kDesktopId = 881448767;
constexpr int kSteamId = 1093255277;
const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");

struct LauncherCase {
    const char* what;
    QStringList hostOptions;
    bool paired;
    QString app;
    QString expectedApp;
    QString expectedQuitApp;
    QString expectedFailure;
};

}

TEST(StartStreamLauncherTest, FindsHostAndAppAndSettlesTheRunningApp)
{
    const LauncherCase cases[] = {
        {"any case of the name", {}, true, QStringLiteral("steam BIG picture"), QStringLiteral("Steam Big Picture"), {},
         {}},
        {"the requested app runs: resume", {QStringLiteral("--running-game"), QString::number(kDesktopId)}, true,
         QStringLiteral("desktop"), QStringLiteral("Desktop"), {}, {}},
        {"another app runs", {QStringLiteral("--running-game"), QString::number(kDesktopId)}, true,
         QStringLiteral("Steam Big Picture"), {}, QStringLiteral("Desktop"), {}},
        {"an unlisted app runs", {QStringLiteral("--running-game"), QStringLiteral("4242")}, true,
         QStringLiteral("Desktop"), {}, QStringLiteral("<UNKNOWN>"), {}},
        {"not paired", {}, false, QStringLiteral("Desktop"), {}, {},
         QStringLiteral("Computer fake-host has not been paired. Please open KiVo to pair before streaming.")},
    };
    for (const LauncherCase& c : cases) {
        FakeHost fake(c.hostOptions, c.paired);
        PinnedCertificates::store(kFakeUuid, fake.certificate());
        StreamingPreferences prefs;
        ComputerManager manager(&prefs);
        Outcome outcome = runLauncher(fake, c.app, &prefs, manager);
        EXPECT_EQ(outcome.failure, c.expectedFailure) << c.what;
        EXPECT_EQ(outcome.quitAppName, c.expectedQuitApp) << c.what;
        EXPECT_EQ(outcome.appName, c.expectedApp) << c.what;
        EXPECT_EQ(outcome.session != nullptr, !c.expectedApp.isEmpty()) << c.what;
        if (outcome.session != nullptr) {
            EXPECT_EQ(outcome.session->getAppName(), c.expectedApp) << c.what;
        }
        QStringList expectedEvents{QStringLiteral("searchingComputer")};
        if (c.paired) {
            expectedEvents << QStringLiteral("searchingApp");
        }
        EXPECT_EQ(outcome.events, expectedEvents) << c.what;
        outcome.session.reset();
        QThreadPool::globalInstance()->waitForDone(30000);
    }
}

TEST(StartStreamLauncherTest, UnknownAppFailsAfterTheAppTimeout)
{
    FakeHost fake({}, true);
    PinnedCertificates::store(kFakeUuid, fake.certificate());
    StreamingPreferences prefs;
    ComputerManager manager(&prefs);
    QElapsedTimer clock;
    clock.start();
    Outcome outcome = runLauncher(fake, QStringLiteral("Desk"), &prefs, manager);
    EXPECT_EQ(outcome.failure, QStringLiteral("Failed to find application Desk"));
    // Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(clock.elapsed(), StreamStart::kAppTimeoutMs * 95 / 100);
    EXPECT_EQ(outcome.session, nullptr);
    QThreadPool::globalInstance()->waitForDone(30000);
}

namespace {

struct ConnectCase {
    const char* what;
    int runningGame;
    int requestedApp;
    const char* expectedVerb; // null: no launch or resume request
    bool expectLaunchError;
};

}

// The connection start sends "launch" or "resume" with the session's own
// settings, or refuses before any request when another app runs. The
// host's RTSP side closes the connection at the first request, so the start
// ends there. The session's fixed waits keep their product lengths.
TEST(SessionConnectTest, LaunchResumeOrDifferentRunningApp)
{
    // A private X server for the decoder probes' test window; no sound
    // card: SDL's stand-in audio driver.
    testx::XvfbServer xvfb;
    std::string xvfbError;
    ASSERT_TRUE(xvfb.start(xvfbError)) << xvfbError;
    qputenv("DISPLAY", xvfb.display().toUtf8());
    qputenv("SDL_VIDEODRIVER", "x11");
    qputenv("SDL_AUDIODRIVER", "dummy");
    const ConnectCase cases[] = {
        {"nothing runs", 0, kDesktopId, "launch", false},
        {"the same app runs", kDesktopId, kDesktopId, "resume", false},
        {"another app runs", kSteamId, kDesktopId, nullptr, true},
    };
    for (const ConnectCase& c : cases) {
        FakeHost fake({QStringLiteral("--running-game"), QString::number(c.runningGame), QStringLiteral("--session-url"),
                       QStringLiteral("own"), QStringLiteral("--fault"), QStringLiteral("rtsp-close:OPTIONS")},
                      true);
        PinnedCertificates::store(kFakeUuid, fake.certificate());
        StreamingPreferences prefs;
        prefs.fps = 90;
        prefs.packetSize = 1024;
        prefs.absoluteMouseMode = false;
        prefs.videoCodecConfig = StreamingPreferences::VCC_FORCE_H264;
        ComputerManager manager(&prefs);
        Outcome outcome = runLauncher(fake, c.requestedApp == kDesktopId ? QStringLiteral("Desktop")
                                                                          : QStringLiteral("Steam Big Picture"),
                                      &prefs, manager);
        if (c.runningGame != 0 && c.runningGame != c.requestedApp) {
            // The launcher stops at its question; build the session the way
            // a confirmation would have led to, to check the start refuses.
            ASSERT_FALSE(outcome.quitAppName.isEmpty()) << c.what;
            auto computer = std::make_shared<NvComputer>();
            computer->activeAddress = fake.endpoint();
            computer->activeHttpsPort = fake.httpsPort();
            computer->serverCertificate = fake.certificate();
            computer->pairState = NvComputer::PairingStatus::Paired;
            NvApp app;
            app.id = c.requestedApp;
            app.name = QStringLiteral("Desktop");
            outcome.session = std::make_unique<Session>(computer.get(), app, &prefs);
            QSignalSpy errors(outcome.session.get(), &Session::displayLaunchError);
            EXPECT_FALSE(outcome.session->connectInBackground()) << c.what;
            ASSERT_EQ(errors.size(), 1) << c.what;
            EXPECT_EQ(errors.first().at(0).toString(),
                      QStringLiteral("A different application is already running on the host. Stop it and try "
                                     "again."));
            EXPECT_TRUE(fake.requests(QStringLiteral("launch")).isEmpty());
            EXPECT_TRUE(fake.requests(QStringLiteral("resume")).isEmpty());
            outcome.session.reset();
            continue;
        }
        ASSERT_NE(outcome.session, nullptr) << c.what << outcome.failure.toStdString();
        QSignalSpy errors(outcome.session.get(), &Session::displayLaunchError);
        QSignalSpy warnings(outcome.session.get(), &Session::displayLaunchWarning);
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(outcome.session->initialize()) << c.what;
        // Software decoding here: the forced codec's warning, and nothing else.
        ASSERT_EQ(warnings.size(), 1) << c.what;
        // The warning holds the start for its time.
        EXPECT_GE(clock.elapsed(), SessionTimings().launchWarningMs) << c.what;
        EXPECT_EQ(warnings.first().at(0).toString(),
                  QStringLiteral("Using software decoding due to your selection to force H.264 without GPU support. "
                                 "This may cause poor streaming performance."));
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        clock.restart();
        EXPECT_FALSE(outcome.session->connectInBackground()) << c.what;
        EXPECT_GE(clock.elapsed(), SessionTimings().connectDelayMs) << c.what;
        EXPECT_TRUE(errors.isEmpty()) << c.what;
        const QString verb = QString::fromLatin1(c.expectedVerb);
        const QString other = verb == QLatin1String("launch") ? QStringLiteral("resume") : QStringLiteral("launch");
        ASSERT_EQ(fake.requests(verb).size(), 1) << c.what;
        EXPECT_TRUE(fake.requests(other).isEmpty()) << c.what;
        const QJsonObject query = fake.requests(verb).first().value(QStringLiteral("query")).toObject();
        EXPECT_EQ(query.value(QStringLiteral("appid")).toString(), QString::number(c.requestedApp));
        EXPECT_EQ(query.value(QStringLiteral("mode")).toString(), QStringLiteral("1920x1080x90"));
        // The request carries the very key of the session's settings.
        const STREAM_SETTINGS& config = outcome.session->streamConfig();
        EXPECT_EQ(query.value(QStringLiteral("rikey")).toString(),
                  QString::fromLatin1(
                      QByteArray(reinterpret_cast<const char*>(config.inputAesKey), 16).toHex()));
        EXPECT_EQ(config.packetSize, 1024);
        EXPECT_EQ(config.fps, 90);
        EXPECT_EQ(config.videoFormatMask, VFMT_H264);
        EXPECT_EQ(config.remoteMode, REMOTE_MODE_LOCAL);
        outcome.session.reset();
        QThreadPool::globalInstance()->waitForDone(30000);
    }
}

// Whole session runs in one process, one after the other: each prepares,
// launches, fails at the RTSP handshake, cleans up on the thread pool and
// may then be deleted; the next one takes the stream slot after it. Under
// ASan this also checks that nothing leaks.
TEST(SessionConnectTest, RepeatedSessionsEndAndCleanUp)
{
    testx::XvfbServer xvfb;
    std::string xvfbError;
    ASSERT_TRUE(xvfb.start(xvfbError)) << xvfbError;
    qputenv("DISPLAY", xvfb.display().toUtf8());
    qputenv("SDL_VIDEODRIVER", "x11");
    qputenv("SDL_AUDIODRIVER", "dummy");

    // The host's RTSP side closes the connection at the first request.
    FakeHost fake({QStringLiteral("--session-url"), QStringLiteral("own"), QStringLiteral("--fault"),
                   QStringLiteral("rtsp-close:OPTIONS")},
                  true);
    const ShortSessionWaits shortWaits;
    PinnedCertificates::store(kFakeUuid, fake.certificate());
    StreamingPreferences prefs;
    prefs.absoluteMouseMode = false;
    ComputerManager manager(&prefs);
    Outcome outcome = runLauncher(fake, QStringLiteral("Desktop"), &prefs, manager);
    ASSERT_NE(outcome.session, nullptr) << outcome.failure.toStdString();
    std::unique_ptr<Session> session = std::move(outcome.session);

    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; run++) {
        // The end is announced by the clean-up task on a pool thread: the
        // announcements are received here, queued, not counted over there.
        QObject receiver;
        int finished = 0;
        int deletable = 0;
        QStringList failedStages;
        QObject::connect(session.get(), &Session::sessionFinished, &receiver, [&] { finished++; },
                         Qt::QueuedConnection);
        QObject::connect(session.get(), &Session::readyForDeletion, &receiver, [&] { deletable++; },
                         Qt::QueuedConnection);
        QObject::connect(
            session.get(), &Session::stageFailed, &receiver,
            [&](const QString& stage, int, const QString&) { failedStages.append(stage); }, Qt::QueuedConnection);
        session->exec(nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return deletable == 1; }, 30000)) << run;
        EXPECT_FALSE(session->asyncConnectSuccess()) << run;
        ASSERT_EQ(finished, 1) << run;
        ASSERT_GE(failedStages.size(), 1) << run;
        EXPECT_EQ(failedStages.first(), QStringLiteral("RTSP handshake")) << run;
        EXPECT_EQ(Session::activeSession(), nullptr) << run;
        // The reconnect session carries the overrides.
        session->setStreamOverrides(30, 10000);
        std::unique_ptr<Session> next(session->createReconnectSession());
        EXPECT_TRUE(next->isReconnect());
        EXPECT_EQ(next->fpsOverride(), 30);
        EXPECT_EQ(next->bitrateOverrideKbps(), 10000);
        session = std::move(next);
    }
    // The first run launches; the host then runs the app, so the later
    // ones resume it, with the overrides.
    EXPECT_EQ(fake.requests(QStringLiteral("launch")).size(), 1);
    const QList<QJsonObject> resumes = fake.requests(QStringLiteral("resume"));
    ASSERT_EQ(resumes.size(), kRuns - 1);
    EXPECT_EQ(resumes.last().value(QStringLiteral("query")).toObject().value(QStringLiteral("mode")).toString(),
              QStringLiteral("1920x1080x30"));
    session.reset();
    QThreadPool::globalInstance()->waitForDone(30000);
}

// The launch check looks for attached gamepads without a mapping: an SDL
// virtual joystick that looks like a game controller (6 axes, 12 buttons, a
// hat) brings the warning; the same kind of pad with a saved mapping does not.
TEST(SessionLaunchCheckTest, WarnsAboutAnAttachedGamepadWithoutAMapping)
{
    testx::XvfbServer xvfb;
    std::string xvfbError;
    ASSERT_TRUE(xvfb.start(xvfbError)) << xvfbError;
    qputenv("DISPLAY", xvfb.display().toUtf8());
    qputenv("SDL_VIDEODRIVER", "x11");
    qputenv("SDL_AUDIODRIVER", "dummy");
    // The mapping database download the listing starts goes nowhere.
    QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("http://127.0.0.1:9"));
    // Virtual joysticks live as long as the joystick subsystem does.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    const ShortSessionWaits shortWaits;
    const QString gamepadWarning =
        QStringLiteral("An attached gamepad has no mapping and won't be usable. Visit the KiVo help to resolve this.");

    struct Case {
        const char* what;
        const char* pad;
        bool saveMapping;
        bool warned;
    };
    const Case cases[] = {
        {"a pad without a mapping", "Unmapped Test Pad", false, true},
        {"a pad with a saved mapping", "Mapped Test Pad", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SDL_VirtualJoystickDesc desc;
        SDL_zero(desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
        desc.naxes = 6;
        desc.nbuttons = 12;
        desc.nhats = 1;
        desc.vendor_id = 0x1234;
        desc.product_id = 0x5678;
        desc.name = c.pad;
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index, 0) << SDL_GetError();
        QSettings().remove(QStringLiteral("gcmapping"));
        if (c.saveMapping) {
            char guid[64] = {};
            SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
            QSettings settings;
            settings.beginWriteArray(QStringLiteral("gcmapping"));
            settings.setArrayIndex(0);
            settings.setValue(QStringLiteral("guid"), QString::fromLatin1(guid));
            settings.setValue(QStringLiteral("mapping"),
                              QLatin1String(c.pad) + QStringLiteral(",a:b0,b:b1,x:b2,y:b3,leftx:a0,lefty:a1,"));
            settings.endArray();
        }

        NvComputer computer;
        computer.name = QStringLiteral("Test PC");
        computer.serverSupported = true;
        computer.serverCodecModeSupport = 0x1;
        NvApp app;
        app.id = kDesktopId;
        app.name = QStringLiteral("Desktop");
        StreamingPreferences prefs;
        prefs.absoluteMouseMode = false;
        prefs.videoCodecConfig = StreamingPreferences::VCC_FORCE_H264;
        Session session(&computer, app, &prefs);
        QSignalSpy warnings(&session, &Session::displayLaunchWarning);
        ASSERT_TRUE(session.initialize());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        QStringList texts;
        for (const QList<QVariant>& warning : warnings) {
            texts.append(warning.at(0).toString());
        }
        EXPECT_EQ(texts.contains(gamepadWarning), c.warned) << texts.join(u'\n').toStdString();
        SDL_JoystickDetachVirtual(index);
    }
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}
