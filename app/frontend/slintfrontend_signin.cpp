// Sign-in and saved accounts: the remembered sign-in and the account list
// (kept by LoginStore: settings plus the platform's secret store), the
// sign-in verbs, the sign-in result and the log-out sequence, which always
// ends the launcher. Main thread.

#include "frontend/slintfrontend.h"

#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"

#include <QDebug>
#include <QTimer>

#include <vector>

namespace {

void showAccountNames(kivo_ui::Model& model, const QList<SavedAccount>& accounts)
{
    std::vector<kivo_ui::Value> names;
    names.reserve(size_t(accounts.size()));
    for (const SavedAccount& account : accounts) {
        names.push_back(kivo_ui::Value::string(account.username.toStdString()));
    }
    model.setRows(names);
}

}

QString SlintFrontend::serviceFailureMessage(ServiceFailure failure)
{
    switch (failure) {
    case ServiceFailure::Unreachable:
        return QStringLiteral("서비스에 연결하지 못했습니다. 인터넷 연결을 확인한 후 다시 시도해주세요.");
    case ServiceFailure::TimedOut:
        return QStringLiteral("서비스가 응답하지 않습니다. 잠시 후 다시 시도해주세요.");
    case ServiceFailure::ServerError:
        return QStringLiteral("서비스에 일시적인 오류가 발생했습니다. 잠시 후 다시 시도해주세요.");
    case ServiceFailure::Unreadable:
        return QStringLiteral("서비스의 응답을 확인하지 못했습니다. 잠시 후 다시 시도해주세요.");
    case ServiceFailure::None:
    case ServiceFailure::Refused:
    case ServiceFailure::SignInRefused:
        break;
    }
    return QString();
}

void SlintFrontend::takeLoginStoreState()
{
    rememberId = loginStore.rememberId();
    rememberPassword = loginStore.rememberPassword();
    savedAccounts.clear();
    for (const LoginStore::Account& account : loginStore.accounts()) {
        savedAccounts.append({account.username, account.password});
    }
    if (ui != nullptr) {
        showAccountNames(ui->savedAccountsModel, savedAccounts);
    }
}

void SlintFrontend::loadSavedLogin()
{
    loginStore.load();
    takeLoginStoreState();
    loginUserName = loginStore.formUserName();
    loginPassword = loginStore.formPassword();
    statusDirty = true;
}

void SlintFrontend::saveAccountList()
{
    loginStore.writeList();
    takeLoginStoreState();
}

void SlintFrontend::saveLogin(const QString& username, const QString& password, bool rememberPasswordChosen)
{
    const LoginStore::SecretOutcome outcome = loginStore.remember(username, password, rememberPasswordChosen);
    // The store may have unticked "비밀번호 저장".
    takeLoginStoreState();
    statusDirty = true;
    if (outcome == LoginStore::SecretOutcome::NoStore && !secretStoreNoticeShown) {
        // Said once per run: the sign-in itself works, only the password is
        // not remembered.
        secretStoreNoticeShown = true;
        showMessage(QStringLiteral("info"), QStringLiteral("비밀번호를 저장하지 못했습니다."),
                    QStringLiteral("이 컴퓨터의 비밀번호 보관소를 사용할 수 없어 비밀번호는 저장되지 않습니다."));
    }
}

void SlintFrontend::clearSavedLogin(const QString& username)
{
    loginStore.forget(username);
    takeLoginStoreState();
    loginUserName.clear();
    loginPassword.clear();
    statusDirty = true;
}

void SlintFrontend::setLoginOptions(bool rememberIdChosen, bool rememberPasswordChosen)
{
    loginStore.setOptions(rememberIdChosen, rememberPasswordChosen);
    rememberId = loginStore.rememberId();
    rememberPassword = loginStore.rememberPassword();
}

void SlintFrontend::requestLogin(const QString& username, const QString& password)
{
    // Only the user name loses surrounding blanks: they may belong to the
    // password.
    const QString name = username.trimmed();
    if (name.isEmpty() || password.isEmpty() || loginInProgress) {
        return;
    }
    loginInProgress = true;
    loginUserName = name;
    networkManager.login(name, password);
    if (rememberId) {
        // The user name is remembered at once; the password only once the
        // service has accepted it.
        saveLogin(name, QString(), false);
        pendingLoginUserName = name;
        pendingLoginPassword = password;
        pendingLoginRememberPassword = rememberPassword;
    }
    statusDirty = true;
}

void SlintFrontend::fillSavedLogin(const QString& username)
{
    for (const SavedAccount& account : savedAccounts) {
        if (account.username == username) {
            loginUserName = account.username;
            loginPassword = account.password;
            break;
        }
    }
    statusDirty = true;
}

void SlintFrontend::onLoginSuccessful(bool success, const QString& jwt)
{
    Q_UNUSED(jwt);
    loginInProgress = false;
    const QString acceptedName = pendingLoginUserName;
    const QString acceptedPassword = pendingLoginPassword;
    const bool keepPassword = pendingLoginRememberPassword;
    pendingLoginUserName.clear();
    pendingLoginPassword.clear();
    pendingLoginRememberPassword = false;

    if (success) {
        if (keepPassword && !acceptedName.isEmpty()) {
            saveLogin(acceptedName, acceptedPassword, true);
        }
        userInfoText.clear();
        preferences->setLineageClassicAccount(QString());
        loggedIn = true;
        userLoaded = false;
        assignmentChecked = false;
        assignmentCheckPending = false;
        startAfterCheck = false;
        networkManager.sendAuthenticatedRequestGet(QStringLiteral("/api/users/user"));
    } else {
        loggedIn = false;
        // Only a refusal by the service is about the account; a service that
        // cannot be reached, fails or answers with something unreadable is
        // said to be so.
        const QString reason = serviceFailureMessage(networkManager.lastLoginFailure());
        showFailDialog(QStringLiteral("로그인에 실패했습니다."),
                       reason.isEmpty() ? QStringLiteral("아이디 비밀번호를 확인해주세요.") : reason);
    }
    statusDirty = true;
    pageDirty = true;
}

void SlintFrontend::logout(bool keepOfflineRequested)
{
    endOfUseRetryTimer.stop();
    networkManager.setOfflineUse(keepOfflineRequested || keepOffline);
    if (isStreamProcessRunning()) {
        stopManagedStream();
    }
    networkManager.logout();
    preferences->setLineageClassicAccount(QString());
    remainingTimeText = QStringLiteral("-");
    loggedIn = false;
    closing = true;
    statusDirty = true;
    // Logging out ends the launcher: there is no way back to the sign-in page
    // within one run.
    QTimer::singleShot(0, this, [this] {
        closing = true;
        shutdown();
    });
}
