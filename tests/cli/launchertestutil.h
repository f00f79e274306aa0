#pragma once

// Runs the stream action's launcher against the fake host up to the session
// it hands over, a failure or its question about a running app.

#include "streaming/session.h"

#include <QString>
#include <QStringList>

#include <memory>

class ComputerManager;
class QTemporaryDir;
class FakeHost;
class StreamingPreferences;

struct Outcome {
    QStringList events;
    QString appName;
    std::unique_ptr<Session> session;
    QString failure;
    QString quitAppName;
};

// Runs the launcher until it creates a session, fails or asks to quit an app.
Outcome runLauncher(const FakeHost& fake, const QString& app, StreamingPreferences* prefs, ComputerManager& manager);

// Gives this process a settings store of its own in `dir` and keeps the host
// manager's network checks on loopback; called before the application
// object is made.
void useTestSettings(const QTemporaryDir& dir, const QString& application);

// Shortens the fixed waits of the session starts within its lifetime, for
// tests where they are not what is looked at.
class ShortSessionWaits {
public:
    ShortSessionWaits() : m_saved(Session::timings()) { Session::setTimings({100, 100}); }
    ~ShortSessionWaits() { Session::setTimings(m_saved); }

    ShortSessionWaits(const ShortSessionWaits&) = delete;
    ShortSessionWaits& operator=(const ShortSessionWaits&) = delete;

private:
    SessionTimings m_saved;
};
