#pragma once

// The real launcher on a private Xvfb server against the fake rental service:
// private home, settings, caches and temporary folder, the service as the
// launcher's base URL, and what the tests do on the screen (typed keys,
// clicks on controls found by their accessible labels in the launcher's
// test listing, screenshots probed for the dialog card).

#include "backend/fakehost.h"
#include "service/fakeservice.h"
#include "support/xvfb.h"

#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace launcherxvfb {

// The dialog card.
constexpr QRgb kDialogCard = 0xFF202A40;
// The app tiles of the assigned PC as drawn: the plain start and the
// virtual-USB one.
constexpr QRgb kAppTile = 0xFF3D5386;
constexpr QRgb kVirtualUsbTile = 0xFF346F69;
// Card pixels in the middle of the window above which a dialog is shown.
constexpr int kCardShown = 5000;
// The picture size of the fake host's stream (its --stream-size) and of the
// stream settings writeStreamSettings stores.
constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 360;

// The accessible labels of the controls the tests click: the header's
// sign-in and start buttons, the app tiles of the assigned PC and the USB
// page's start button.
inline constexpr std::string_view kSignInButton = "로그인";
inline constexpr std::string_view kStartButton = "시작하기";
inline constexpr std::string_view kAppTileLabel = "원격하기";
inline constexpr std::string_view kVirtualUsbTileLabel = "가상 키보드 마우스로\n원격하기";
inline constexpr std::string_view kUsbStartButton = "스트리밍 시작";

QJsonObject object(const char* json);

class LauncherXvfbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts a window manager on the server, as on a desktop (before the
    // launcher starts).
    void startWindowManager();
    // Starts the launcher and waits for its window; accepts the start-up
    // notices of this machine.
    void startLauncher();
    // The same with `program` and `arguments` in the launcher's place (a
    // program that runs the launcher as its child).
    void startProgram(const QString& program, const QStringList& arguments);
    // Signs in as "tester" by typed keys; true once the start button shows.
    bool signIn();

    // The service answers the first start with a place in the queue and the
    // next with `host` as the assigned PC (id 42).
    void scriptQueueThenAssignment(const FakeHost& host);
    // From the signed-in home page: start, is offered the queue, starts again,
    // gets the assigned PC, pairs with the PIN the service relays and shows
    // its apps (the start button has left the header).
    void queueThenOpenTheAssignedPc();
    // Waits (bounded) until the start button has left the tall header, as it
    // does when the assigned PC's apps open.
    bool waitForStartToLeave();

    std::optional<QImage> shot(const char* name);
    // A page fills in after it opens (the apps' tiles come with the host's
    // list) and a change reaches the screen with a later frame: looks at the
    // screen until `shown` holds (bounded), saves the last look as `name`
    // and returns it for the test's checks.
    std::optional<QImage> shotWhen(const char* name, const std::function<bool(const QImage&)>& shown,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
    // A click of the pointer's `button` (1 left, 3 right).
    bool click(int x, int y, int button = 1);
    // Waits (bounded) for the enabled control labelled `label` and clicks
    // the middle of it with the pointer; false, with a failure naming the
    // label and the labels shown, when the window does not show it.
    bool clickControl(std::string_view label, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      int button = 1);
    bool type(const QString& text);
    bool key(const QString& name);
    // Pixels of the dialog card in the middle of the window.
    int dialogCardPixels();
    int requestCount(const char* method, const char* path) const;

    // The fake host's options for whole streams of the picture size, pairing
    // with the PIN the service relays.
    QStringList streamingHostOptions() const;
    // Signs in, is given `host` as the assigned PC, pairs and shows its apps,
    // with the stream settings stored and the stream child drawing in
    // software on the X server.
    void openTheAssignedPcForStreams(const FakeHost& host);
    // The stream child reads the launcher's settings store: a windowed stream
    // of the host's picture size in the codec the host's fixture has, with
    // the mouse in relative mode.
    void writeStreamSettings();
    // A mapped window other than the launcher's of at least half the
    // picture's size: the stream's window.
    static bool isStreamWindow(const testx::WindowInfo& window, unsigned long launcherId);
    // How many of the host's seven colour bars the stream window shows, once
    // all seven show or after a bounded wait.
    int waitForColourBars(const testx::WindowInfo& stream);
    // The quit keys in the stream window, with the pointer at `rest` on the
    // screen (the window's middle when none), stop the stream; the
    // launcher's window comes back without a dialog (m_window has where it
    // came back).
    void quitTheStream(const FakeHost& host, const testx::WindowInfo& stream, unsigned long launcherId,
                       const char* shotName, std::optional<QPoint> rest = std::nullopt);
    bool xdotool(const QStringList& arguments);
    // Every file the run wrote into its temporary folder (the launcher's and
    // the stream child's logs) and the launcher's standard output and error.
    QStringList logFiles() const;
    // The end of the stream child's logs, for a failure's message.
    QString streamLogTail() const;

    QTemporaryDir m_root;
    testx::XvfbServer m_xvfb;
    std::unique_ptr<testx::XClient> m_x;
    testx::WindowManager m_windowManager;
    FakeService m_service;
    QProcessEnvironment m_env;
    QString m_workDir;
    QString m_tmpDir;
    QString m_settingsFile;
    QString m_shots;
    QString m_inspectSocket;
    QProcess m_launcher;
    testx::WindowInfo m_window;
};

}
