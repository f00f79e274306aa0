#pragma once

// The launcher controller against the fake rental service (REST and the push
// channel) and, where a PC is assigned, the fake GameStream host. Each test
// builds the real controller with a real rental service client; the probe
// reaches the controller's state and private steps, the service's request
// log shows what went out.

#include "backend/logcapture.h"
#include "frontend/slintfrontend.h"
#include "slintfrontendprobe.h"
#include "platform/secretstore.h"
#include "service/fakeservice.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class NetworkManager;

// The dialog of a sign-in the service no longer takes, as "kind|title|message".
inline constexpr char kSignInEndedDialog[] =
    "sign-in-ended|로그인이 만료되었습니다.|인증이 만료되어 서비스가 요청을 거부했습니다.\n"
    "확인하면 이 프로그램이 종료됩니다. 다시 로그인해주세요.";

// The service's answer to the assignment request that assigns the PC (id 42,
// use record 7001) at 127.0.0.1:`port`.
QJsonObject assignedReply(quint16 port);

class LauncherFlows : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new controller (and client) over the same settings, as the next run
    // of the launcher.
    void restartLauncher();
    // Signs in as the fake service's user through the sign-in verbs and
    // waits for the user record and the assignment check.
    void signIn();
    // Presses start and accepts the start confirmation.
    void pressStart();

    void act(const QString& verb, const QString& argument = QString(), const QString& extra = QString());
    // Answers the dialog on the window (accept with the check box state, or
    // cancel).
    void accept(bool checked = false);
    void cancelDialog();
    QStringList dialogKinds() const;
    // The queued requests as "kind|title|message".
    QStringList dialogs() const;
    const DialogRequest* front() const;

    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);
    // Requests of one endpoint recorded by the service.
    QList<QJsonObject> requests(const char* method, const char* path) const;
    QStringList queries(const char* method, const char* path) const;

    platform::MemorySecretStore* m_secrets = nullptr;
    FakeService m_service;
    std::unique_ptr<backendtest::LogCapture> m_log;
    std::unique_ptr<NetworkManager> m_manager;
    std::unique_ptr<SlintFrontend> m_frontend;
    std::unique_ptr<SlintFrontendProbe> m_probe;
};
