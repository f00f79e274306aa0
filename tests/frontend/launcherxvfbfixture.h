#pragma once

// The real launcher on a private Xvfb server against the fake rental service:
// private home, settings, caches and temporary folder, the service as the
// launcher's base URL, and what the tests do on the screen (typed keys,
// clicks, screenshots probed for the header's accent buttons and the dialog
// card).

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
#include <memory>
#include <optional>

namespace launcherxvfb {

// The header's accent buttons (log-in, start) and the dialog card.
constexpr QRgb kAccent = 0xFF9BACFF;
constexpr QRgb kDialogCard = 0xFF202A40;
// The app tiles of the assigned PC: the plain start and the virtual-USB one.
constexpr QRgb kAppTile = 0xFF3D5386;
constexpr QRgb kVirtualUsbTile = 0xFF346F69;
// Rows through the accent buttons: 60 px header signed out, 84 px signed in.
constexpr int kPillRowShort = 16;
constexpr int kPillRowTall = 30;
// Card pixels in the middle of the window above which a dialog is shown.
constexpr int kCardShown = 5000;

// Runs of at least `minimum` pixels near `colour` along row `y` of the
// window's area; returns the centre x of the first, or -1.
int firstRunCentre(const QImage& image, const testx::WindowInfo& window, int y, QRgb colour, int minimum);

QJsonObject object(const char* json);

class LauncherXvfbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the launcher and waits for its window; accepts the start-up
    // notices of this machine.
    void startLauncher();
    // The same with `program` and `arguments` in the launcher's place (a
    // program that runs the launcher as its child).
    void startProgram(const QString& program, const QStringList& arguments);
    // Signs in as "tester" by typed keys; returns the start button's centre x
    // (-1 when the launcher did not sign in).
    int signIn();

    // The service answers the first start with a place in the queue and the
    // next with `host` as the assigned PC (id 42).
    void scriptQueueThenAssignment(const FakeHost& host);
    // From the signed-in home page: start, is offered the queue, starts again,
    // gets the assigned PC, pairs with the PIN the service relays and shows
    // its apps (the start button has left the header).
    void queueThenOpenTheAssignedPc(int start);
    // Waits (bounded) until the start button has left the tall header, as it
    // does when the assigned PC's apps open.
    bool waitForStartToLeave();

    std::optional<QImage> shot(const char* name);
    bool click(int x, int y);
    bool type(const QString& text);
    bool key(const QString& name);
    // Waits until the screen shows an accent button on `row` of the header.
    int waitForAccent(int row, std::chrono::milliseconds timeout);
    // Pixels of the dialog card in the middle of the window.
    int dialogCardPixels();
    int requestCount(const char* method, const char* path) const;

    QTemporaryDir m_root;
    testx::XvfbServer m_xvfb;
    std::unique_ptr<testx::XClient> m_x;
    FakeService m_service;
    QProcessEnvironment m_env;
    QString m_workDir;
    QString m_tmpDir;
    QString m_settingsFile;
    QString m_shots;
    QProcess m_launcher;
    testx::WindowInfo m_window;
};

}
