// The hold after each launch warning of a session's start, with the real
// decoder probes in a hidden test window on a private Xvfb server: a warning
// that its presenter showed holds the start for the warning time; one whose
// presenter reports that nothing showed it lets the start go on at once.

#include "backend/nvapp.h"
#include "backend/nvcomputer.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"
#include "support/xvfb.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <SDL.h>

#include <gtest/gtest.h>

TEST(SessionLaunchWarnings, HoldTheStartOnlyForWarningsThatWereShown)
{
    testx::XvfbServer xvfb;
    std::string xvfbError;
    ASSERT_TRUE(xvfb.start(xvfbError)) << xvfbError;
    qputenv("DISPLAY", xvfb.display().toUtf8());
    qputenv("SDL_VIDEODRIVER", "x11");
    qputenv("SDL_AUDIODRIVER", "dummy");

    NvComputer computer;
    computer.name = QStringLiteral("fake-host");
    computer.serverSupported = true;
    computer.serverCodecModeSupport = 0x1; // H.264 only
    computer.gfeVersion = QStringLiteral("3.23.0.74");
    NvApp app;
    app.id = 1;
    app.name = QStringLiteral("Desktop");
    StreamingPreferences prefs;
    // Remote desktop mouse mode with an app that is not a game: a warning on
    // any machine.
    prefs.absoluteMouseMode = true;

    struct Case {
        const char* what;
        bool shown;
        int holdMs;
    };
    // A hold far longer than a start without one when nothing showed the
    // warning, so that a start that held cannot pass.
    const Case cases[] = {
        {"shown", true, 1500},
        {"only logged", false, 20000},
    };
    // This program's only test: the timings it sets need no restoring.
    for (const Case& c : cases) {
        Session::setTimings({c.holdMs, 0});
        Session session(&computer, app, &prefs);
        QSignalSpy warnings(&session, &Session::displayLaunchWarning);
        QObject::connect(&session, &Session::displayLaunchWarning, &session,
                         [&session, &c] {
                             if (!c.shown) {
                                 session.launchWarningNotShown();
                             }
                         },
                         Qt::DirectConnection);
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(session.initialize()) << c.what;
        const qint64 elapsed = clock.elapsed();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        ASSERT_GE(warnings.size(), 1) << c.what;
        EXPECT_EQ(warnings.first().at(0).toString(),
                  QStringLiteral("Your selection to enable remote desktop mouse mode may cause problems in games."));
        if (c.shown) {
            EXPECT_GE(elapsed, qint64(warnings.size()) * c.holdMs) << c.what;
        } else {
            EXPECT_LT(elapsed, c.holdMs) << c.what;
        }
    }
}
