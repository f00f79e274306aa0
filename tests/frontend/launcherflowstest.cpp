/*
 * Fixture helpers for the launcher flow tests. SetUp installs an in-memory secret store, clears
 * saved sign-in settings, points the network client at the fake service, and builds the
 * controller. The helpers then drive the controller through the probe's handleAction verbs and
 * read both the probe's dialog queue and the service's request log. restartLauncher destroys the
 * probe, frontend and manager before rebuilding them in the reverse order, because each later
 * object is built from a reference to the one before it. TearDown undoes the process-wide
 * settings, session identity and secret store so the next test starts from the same state.
 */
#include "launcherflowstest.h"

#include "service/networkmanager.h"
#include "ui/bridge/kivoui.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSettings>
#include <QTest>

QJsonObject assignedReply(quint16 port)
{
    return QJsonObject {
        {QStringLiteral("result"), true},
        {QStringLiteral("data"), QJsonObject {{QStringLiteral("id"), 42},
                                              {QStringLiteral("publicIP"), QStringLiteral("127.0.0.1:%1").arg(port)},
                                              {QStringLiteral("clientSessionRecordId"), 7001}}}};
}

void LauncherFlows::SetUp()
{
    // The launcher window renders offscreen: no display is needed. Chosen
    // once per process, before the first window.
    static const bool offscreen = kivo_ui::useOffscreenPlatform().ok();
    // The static result is asserted in every test, so a failed platform switch fails each test,
    // not only the first one.
    ASSERT_TRUE(offscreen);
    auto secrets = std::make_unique<platform::MemorySecretStore>();
    m_secrets = secrets.get();
    // The installed store owns the object while the fixture keeps a raw pointer for inspection;
    // TearDown clears that pointer after uninstalling the store.
    platform::installSecretStore(std::move(secrets));
    QSettings().remove(QStringLiteral("login"));
    // This variable and the base URL below are set before restartLauncher builds the client that
    // talks to the fake service.
    qputenv(NetworkManager::kAllowPlainLoopbackEnv, "1");
    QSettings().setValue(QLatin1String(NetworkManager::kBaseUrlKey), m_service.baseUrl());
    m_log = std::make_unique<backendtest::LogCapture>();
    restartLauncher();
}

void LauncherFlows::TearDown()
{
    // The probe and frontend hold references to the manager, so they are destroyed first and the
    // manager last.
    m_probe.reset();
    m_frontend.reset();
    m_manager.reset();
    // Clears the session identity set by a signed-in test so it does not carry over into the next
    // test.
    NetworkManager::setSessionIdentity(QString(), QString(), -1);
    QSettings().remove(QStringLiteral("login"));
    m_log.reset();
    platform::installSecretStore(nullptr);
    m_secrets = nullptr;
}

void LauncherFlows::restartLauncher()
{
    m_probe.reset();
    m_frontend.reset();
    m_manager.reset();
    m_manager = std::make_unique<NetworkManager>();
    m_frontend = std::make_unique<SlintFrontend>(*m_manager);
    m_probe = std::make_unique<SlintFrontendProbe>(*m_frontend);
    // Reads whatever sign-in settings remain in QSettings, as a new run of the launcher would.
    m_probe->loadSavedLogin();
}

void LauncherFlows::signIn()
{
    act(QStringLiteral("login"), QStringLiteral("tester"), QStringLiteral("tester-password"));
    // On timeout, the queued dialogs are printed as "kind|title|message" to show where the sign-in
    // stopped.
    ASSERT_TRUE(waitFor([this] {
        return m_probe->loggedIn && m_probe->userLoaded && m_probe->assignmentChecked;
    })) << dialogs().join(QLatin1Char('\n')).toStdString();
}

void LauncherFlows::pressStart()
{
    act(QStringLiteral("start"));
    // The start confirmation must be the only queued dialog before it is accepted.
    ASSERT_EQ(dialogKinds(), QStringList {QStringLiteral("start-confirmation")});
    accept();
}

void LauncherFlows::act(const QString& verb, const QString& argument, const QString& extra)
{
    m_probe->handleAction(verb, argument, extra);
}

void LauncherFlows::accept(bool checked)
{
    // The check box state travels as the extra argument, as the text "true" or "false".
    act(QStringLiteral("dialog-confirm"), QString(), checked ? QStringLiteral("true") : QStringLiteral("false"));
}

void LauncherFlows::cancelDialog()
{
    act(QStringLiteral("dialog-cancel"));
}

QStringList LauncherFlows::dialogKinds() const
{
    QStringList kinds;
    for (const DialogRequest& request : m_probe->dialogQueue) {
        kinds << request.kind;
    }
    return kinds;
}

QStringList LauncherFlows::dialogs() const
{
    QStringList all;
    for (const DialogRequest& request : m_probe->dialogQueue) {
        all << request.kind + QLatin1Char('|') + request.title + QLatin1Char('|') + request.message;
    }
    return all;
}

const DialogRequest* LauncherFlows::front() const
{
    // Returns null when no dialog is queued; otherwise the pointer points into the probe's queue.
    return m_probe->dialogQueue.isEmpty() ? nullptr : &m_probe->dialogQueue.first();
}

bool LauncherFlows::waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    // Runs the event loop until the condition holds or the timeout passes (10 s by default).
    return QTest::qWaitFor(condition, timeoutMs);
}

QList<QJsonObject> LauncherFlows::requests(const char* method, const char* path) const
{
    return m_service.requests(QLatin1String(method), QLatin1String(path));
}

QStringList LauncherFlows::queries(const char* method, const char* path) const
{
    QStringList result;
    for (const QJsonObject& request : requests(method, path)) {
        // Each recorded request contributes its "query" string, in recording order; a request with
        // no query yields an empty string.
        result << request.value(QStringLiteral("query")).toString();
    }
    return result;
}
