// Video recovery of a session without a window: no video for 8 s shows the
// "no video" controls, a frame dismisses them, a lost connection replaces
// them and stays; only the first answer to the prompt counts.

#include "backend/nvcomputer.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kNoVideoMs = 8000;

struct RecoveryFixture {
    RecoveryFixture()
        : session(&computer, app, &prefs)
    {
        // The prompt itself runs in another process; here only the
        // session's side of it is watched.
        QObject::disconnect(&session, &Session::videoRecoveryChanged, &session, nullptr);
    }

    NvComputer computer;
    NvApp app;
    StreamingPreferences prefs;
    Session session;
};

std::vector<int> reasons(const QSignalSpy& spy)
{
    std::vector<int> out;
    for (const QList<QVariant>& call : spy) {
        out.push_back(call.at(0).toInt());
    }
    return out;
}

}

TEST(SessionRecoveryTest, NoVideoThenFramesThenLostConnection)
{
    RecoveryFixture f;
    QSignalSpy changes(&f.session, &Session::videoRecoveryChanged);

    // Armed just now: nothing yet.
    f.session.armNoVideoWatchdog(SDL_GetTicks());
    f.session.updateVideoRecovery();
    EXPECT_EQ(f.session.recoveryReason(), 0);

    // 8 s without a frame: "no video".
    f.session.armNoVideoWatchdog(SDL_GetTicks() - kNoVideoMs);
    f.session.updateVideoRecovery();
    EXPECT_EQ(f.session.recoveryReason(), 1);
    f.session.updateVideoRecovery();

    // A frame dismisses it.
    f.session.noteFrameReceived();
    f.session.updateVideoRecovery();
    EXPECT_EQ(f.session.recoveryReason(), 0);

    // The host ends the stream with an error: "connection lost", for good.
    f.session.handleStreamEnded(-1);
    f.session.updateVideoRecovery();
    f.session.noteFrameReceived();
    f.session.updateVideoRecovery();
    EXPECT_EQ(f.session.recoveryReason(), 3);

    EXPECT_EQ(reasons(changes), (std::vector<int>{1, 0, 3}));
}

TEST(SessionRecoveryTest, NoVideoReplacedByLostConnectionAndOneAnswer)
{
    RecoveryFixture f;
    QSignalSpy changes(&f.session, &Session::videoRecoveryChanged);
    f.session.armNoVideoWatchdog(SDL_GetTicks() - kNoVideoMs);
    f.session.updateVideoRecovery();
    f.session.handleStreamEnded(-1);
    f.session.updateVideoRecovery();
    EXPECT_EQ(reasons(changes), (std::vector<int>{1, 3}));

    // "Reconnect", then "End stream" in a quickly reopened prompt: reconnect.
    f.session.onRecoveryReconnect();
    f.session.onRecoveryEndStream();
    EXPECT_EQ(f.session.recoveryAction(), 1);
}

TEST(SessionRecoveryTest, GracefulEndIsNotALossAndTheFirstAnswerCounts)
{
    RecoveryFixture f;
    QSignalSpy changes(&f.session, &Session::videoRecoveryChanged);
    f.session.handleStreamEnded(0);
    f.session.updateVideoRecovery();
    EXPECT_EQ(f.session.recoveryReason(), 0);
    EXPECT_TRUE(changes.isEmpty());

    // The first answer wins also when it is "End stream".
    RecoveryFixture g;
    g.session.onRecoveryEndStream();
    g.session.onRecoveryReconnect();
    EXPECT_EQ(g.session.recoveryAction(), 2);
}
