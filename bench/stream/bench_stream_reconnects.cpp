// One stream process serving session after session: the real `kivo stream`
// process, managed as the launcher runs it, against the fake host on
// loopback, each session ended by the host with an error and reconnected by
// the user through the recovery prompt. What a session leaves behind in the
// process (its threads' allocator heaps above all) adds up over a day of
// reconnects: the resident set after session 10 and after the last, and the
// growth per session between them.
//
// Starts a private Xvfb server; the host encodes its fixture with the ffmpeg
// tool. See CMakeLists.txt for the command.

#include "backend/fakehost.h"
#include "streamprocessrounds.h"
#include "support/residentset.h"
#include "support/xvfb.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

namespace {

// The launcher's host record for the managed stream process, key by key.
bool writeHostSnapshot(const QString& path, const FakeHost& fake)
{
    QFile::remove(path);
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QStringLiteral("hostname"), QStringLiteral("fake-host"));
    settings.setValue(QStringLiteral("uuid"), QStringLiteral("0123456789ABCDEF"));
    settings.setValue(QStringLiteral("customname"), false);
    settings.setValue(QStringLiteral("localaddress"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("localport"), fake.httpPort());
    settings.setValue(QStringLiteral("srvcert"), fake.certificate().toPem());
    settings.setValue(QStringLiteral("nvidiasw"), false);
    settings.beginWriteArray(QStringLiteral("apps"));
    settings.setArrayIndex(0);
    settings.setValue(QStringLiteral("name"), QStringLiteral("Desktop"));
    settings.setValue(QStringLiteral("id"), 881448767);
    settings.endArray();
    settings.setValue(QStringLiteral("activeaddress"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("activeport"), int(fake.httpPort()));
    settings.setValue(QStringLiteral("activehttpsport"), int(fake.httpsPort()));
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// The sessions in one process of `program`, paired with `fake`.
int playSessions(const QString& program, int sessions, const testx::XvfbServer& xvfb, testx::XClient& x,
                 const QProcessEnvironment& paired, FakeHost& fake)
{
    QProcessEnvironment env = paired;
    QTemporaryDir snapshotDir;
    const QString snapshot = snapshotDir.filePath(QStringLiteral("host.ini"));
    if (!snapshotDir.isValid() || !writeHostSnapshot(snapshot, fake)) {
        fprintf(stderr, "cannot write the host snapshot\n");
        return 1;
    }
    env.insert(QStringLiteral("DISPLAY"), xvfb.display());
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    env.insert(QStringLiteral("KIVO_SLINT_MANAGED_STREAM"), QStringLiteral("1"));
    env.insert(QStringLiteral("KIVO_SLINT_STREAM_HOST_SNAPSHOT"), snapshot);
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    QProcess stream;
    stream.setProcessEnvironment(env);
    const QString logPath = snapshotDir.filePath(QStringLiteral("stream.log"));
    stream.setStandardErrorFile(logPath);
    stream.start(program, {QStringLiteral("stream"), QStringLiteral("0123456789ABCDEF"), QStringLiteral("Desktop"),
                           QStringLiteral("--resolution"), QStringLiteral("1280x720"), QStringLiteral("--fps"),
                           QStringLiteral("60"), QStringLiteral("--video-codec"), QStringLiteral("H.264"),
                           QStringLiteral("--video-decoder"), QStringLiteral("software"),
                           QStringLiteral("--display-mode"), QStringLiteral("windowed")});
    if (!stream.waitForStarted(10000)) {
        fprintf(stderr, "the program did not start\n");
        return 1;
    }
    stream.write(R"({"type":"session-identity","token":"t0k","userName":"bench","minutes":42})" "\n");
    stream.waitForBytesWritten(10000);
    const int pid = int(stream.processId());
    const QString lostTitle = QStringLiteral("연결이 끊어졌습니다");
    const QJsonObject errorEnd{{QStringLiteral("op"), QStringLiteral("end")},
                               {QStringLiteral("how"), QStringLiteral("error")},
                               {QStringLiteral("code"), 0x800E9302LL}};
    std::map<int, long> rssKb;
    bool failed = false;
    QByteArray output;
    // The stream is live: the program's READY line for the session and the
    // host's video under way.
    const auto live = [&](int session) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 90000 && stream.state() == QProcess::Running) {
            output += stream.readAllStandardOutput();
            if (output.count("KIVO_SLINT_STREAM_READY") >= session) {
                return fake.waitForEvents(QStringLiteral("video-start"), session, 90000);
            }
            stream.waitForReadyRead(200);
        }
        return false;
    };
    for (int session = 1; session <= sessions && !failed; session++) {
        if (!live(session)) {
            fprintf(stderr, "session %d: no video\n", session);
            failed = true;
            break;
        }
        // A second of streaming, then the lowest of ten looks over a second:
        // frames in flight come and go, what earlier sessions left stays.
        QThread::msleep(1000);
        long kb = -1;
        for (int look = 0; look < 10; look++) {
            const long now = testsupport::residentSetKb(pid);
            kb = kb < 0 || (now >= 0 && now < kb) ? now : kb;
            QThread::msleep(100);
        }
        rssKb[session] = kb;
        if (session % 10 == 0 || session == 1) {
            printf("  session %3d: resident %.1f MB, load average %.2f\n", session, double(kb) / 1024.0, loadAverage());
            fflush(stdout);
        }
        if (session == sessions) {
            break;
        }
        // The host ends the stream with an error; the user reconnects.
        const auto isPrompt = [&lostTitle](const testx::WindowInfo& w) { return w.title == lostTitle; };
        const bool ended = fake.command(errorEnd);
        const std::optional<testx::WindowInfo> prompt =
            ended ? x.waitForWindow(isPrompt, std::chrono::seconds(60)) : std::nullopt;
        if (!prompt || !testx::pressKey(xvfb.display(), prompt->id, QStringLiteral("Return")) ||
            !x.waitForNoWindow(isPrompt, std::chrono::seconds(60))) {
            fprintf(stderr, "session %d: no reconnect through the prompt (host ended it: %s; windows: %s)\n",
                    session, ended ? "yes" : "no", x.describeWindows().c_str());
            failed = true;
        }
    }
    stream.write("STOP\n");
    stream.waitForBytesWritten(10000);
    if (!stream.waitForFinished(60000)) {
        stream.kill();
        stream.waitForFinished(10000);
    }
    const int first = std::min(10, sessions);
    if (failed || rssKb.count(first) == 0 || rssKb.count(sessions) == 0 || sessions <= first) {
        QFile log(logPath);
        fprintf(stderr, "not enough sessions measured; the program's log ends:\n%s\n",
                log.open(QIODevice::ReadOnly) ? log.readAll().right(3000).constData() : "");
        return 1;
    }
    const double perSession = double(rssKb[sessions] - rssKb[first]) / 1024.0 / double(sessions - first);
    printf("kivo stream, one process, %d sessions of 1280x720@60 H.264 at 8 Mbps (software decoding), each "
           "ended by the host with an error and reconnected through the prompt; load average %.2f\n",
           sessions, loadAverage());
    printf("  resident after session %d: %.1f MB, after session %d: %.1f MB; growth %.3f MB per session "
           "(goal under 0.1)\n",
           first, double(rssKb[first]) / 1024.0, sessions, double(rssKb[sessions]) / 1024.0, perSession);
    return 0;
}

// Plays `sessions` sessions at 720p60 (8 Mbps) in one managed `program
// stream` process against a fake host of its own, each ended by the host
// with an error and reconnected through the recovery prompt (on a private
// Xvfb server), and prints the process's resident set after session 10 and
// the last, and the growth per session between them. Non-zero when a
// session failed.
int measureStreamReconnects(const QString& program, int sessions)
{
    // A private X server: the stream window and the recovery prompt go there,
    // and the prompt's button is pressed through it.
    testx::XvfbServer xvfb;
    std::unique_ptr<testx::XClient> x;
    const std::string missing = testx::startDisplay(xvfb, x);
    if (!missing.empty()) {
        fprintf(stderr, "%s\n", missing.c_str());
        return 2;
    }
    qputenv("DISPLAY", xvfb.display().toUtf8());
    return withPairedProgram(program, QStringLiteral("1280x720"), QStringLiteral("8M"),
                             [&](const QProcessEnvironment& paired, FakeHost& fake) {
                                 return playSessions(program, sessions, xvfb, *x, paired, fake);
                             });
}

}

int main(int argc, char** argv)
{
    const int sessions = argc > 1 ? atoi(argv[1]) : 60;
    if (sessions < 11) {
        fprintf(stderr, "usage: %s [sessions, at least 11]\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return measureStreamReconnects(QStringLiteral(KIVO_EXECUTABLE), sessions);
}
