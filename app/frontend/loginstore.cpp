/*
 * Keeps the launcher's remembered sign-in and saved-account list in the settings and their
 * passwords in a secret store. m_stored tracks which user names the store holds a password for.
 * load reads the group, moves clear-text passwords into the store, rebuilds the in-memory list and
 * fills the form values. remember, forget and setOptions change that state and write it straight
 * back. writeList derives every password reference from m_stored, so the store must be written
 * before the list. All password reads and writes go through secrets(), which uses the process's
 * store when none was given.
 */
#include "frontend/loginstore.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace {

constexpr char kGroup[] = "login";
constexpr char kRememberId[] = "rememberId";
constexpr char kRememberPassword[] = "rememberPw";
constexpr char kUserName[] = "username";
constexpr char kPasswordRef[] = "passwordRef";
// Where an older version kept the remembered password in clear.
constexpr char kLegacyPassword[] = "password";
// The account list is kept as one compact JSON string rather than as a settings array.
constexpr char kAccounts[] = "savedAccountsJson";

}

LoginStore::LoginStore(platform::SecretStore* secrets)
    : m_secrets(secrets)
{
}

QString LoginStore::secretKey(const QString& username)
{
    // Keys follow the user name exactly, so names that differ only in case get separate entries.
    return QStringLiteral("login/") + username;
}

const LoginStore::Account* LoginStore::find(const QString& username) const
{
    for (const Account& account : m_accounts) {
        if (account.username == username) {
            return &account;
        }
    }
    return nullptr;
}

LoginStore::SecretOutcome LoginStore::keepSecret(const QString& username, const QString& password)
{
    // An empty password is not written and leaves m_stored untouched, so a password saved earlier
    // for that name stays referenced.
    if (password.isEmpty()) {
        return SecretOutcome::NotAsked;
    }
    // Any status other than Ok counts as no store. The name then leaves m_stored, so writeList
    // stops writing a reference for it.
    if (secrets().write(secretKey(username), password) == platform::SecretStatus::Ok) {
        m_stored.insert(username);
        return SecretOutcome::Kept;
    }
    qWarning() << "Saved password not kept: no secret store answered";
    m_stored.remove(username);
    return SecretOutcome::NoStore;
}

void LoginStore::load()
{
    QSettings settings;
    settings.beginGroup(QLatin1String(kGroup));
    m_rememberId = settings.value(QLatin1String(kRememberId), false).toBool();
    m_rememberPassword = settings.value(QLatin1String(kRememberPassword), false).toBool();
    const QString storedName = settings.value(QLatin1String(kUserName)).toString();
    const QString storedRef = settings.value(QLatin1String(kPasswordRef)).toString();
    const QString legacyPassword = settings.value(QLatin1String(kLegacyPassword)).toString();
    // A missing list defaults to the text of an empty array, which gives no accounts.
    const QString listText = settings.value(QLatin1String(kAccounts), QStringLiteral("[]")).toString();
    settings.endGroup();

    // The in-memory state is rebuilt from nothing, so load can run again.
    m_accounts.clear();
    m_stored.clear();
    bool rewrite = false;
    // Once the store did not answer, the other passwords are not asked for
    // (each would wait for it again); their references stay.
    bool storeDown = false;
    // Unavailable marks the store down but, like Ok, keeps the name in m_stored so its reference
    // is written back. Any other status leaves the name out, and its reference is then dropped.
    auto readSecret = [&](const QString& username) {
        if (storeDown) {
            // The password itself stays empty for this run.
            m_stored.insert(username);
            return QString();
        }
        const platform::SecretReadResult read = secrets().read(secretKey(username));
        if (read.status == platform::SecretStatus::Ok) {
            m_stored.insert(username);
        } else if (read.status == platform::SecretStatus::Unavailable) {
            storeDown = true;
            m_stored.insert(username);
        }
        return read.secret;
    };

    // A list that fails to parse or is not an array gives no elements. Elements that are not
    // objects or lack a user name are skipped.
    const QJsonDocument document = QJsonDocument::fromJson(listText.toUtf8());
    const QJsonArray elements = document.array();
    for (const QJsonValue& element : elements) {
        const QJsonObject fields = element.toObject();
        const QString username = fields.value(QLatin1String(kUserName)).toString();
        if (username.isEmpty()) {
            continue;
        }
        Account account {username, QString()};
        const QString clear = fields.value(QLatin1String(kLegacyPassword)).toString();
        // A clear-text password is used as is for this run and forces a rewrite. writeList writes
        // only the name and reference, so the clear field is dropped. Once the store has failed,
        // later clear passwords are not offered to it.
        if (!clear.isEmpty()) {
            account.password = clear;
            if (!storeDown && keepSecret(username, clear) == SecretOutcome::NoStore) {
                storeDown = true;
            }
            rewrite = true;
        } else if (!fields.value(QLatin1String(kPasswordRef)).toString().isEmpty()) {
            account.password = readSecret(username);
        }
        m_accounts.append(account);
    }

    // The remembered clear password leaves the settings whether or not the store took it. Its
    // reference is written only when m_stored holds that name.
    if (!legacyPassword.isEmpty()) {
        if (!storeDown && !storedName.isEmpty()) {
            keepSecret(storedName, legacyPassword);
        }
        settings.beginGroup(QLatin1String(kGroup));
        settings.remove(QLatin1String(kLegacyPassword));
        settings.setValue(QLatin1String(kPasswordRef), m_stored.contains(storedName) ? secretKey(storedName) : QString());
        settings.endGroup();
    }

    // The remembered name goes first. Its password is the clear legacy value when there was one,
    // otherwise the store's when a reference exists.
    if (m_rememberId && !storedName.isEmpty() && find(storedName) == nullptr) {
        QString password;
        if (m_rememberPassword) {
            if (!legacyPassword.isEmpty()) {
                password = legacyPassword;
            } else if (!storedRef.isEmpty()) {
                password = readSecret(storedName);
            }
        }
        m_accounts.prepend({storedName, password});
        rewrite = true;
    }
    if (rewrite) {
        writeList();
    }

    m_formUserName.clear();
    m_formPassword.clear();
    // When remembering is on and the name is set, the step above has put the name in the list, so
    // find succeeds here.
    if (m_rememberId && !storedName.isEmpty()) {
        if (const Account* account = find(storedName)) {
            m_formUserName = account->username;
            if (m_rememberPassword) {
                m_formPassword = account->password;
            }
        }
    }
}

void LoginStore::writeList()
{
    QJsonArray elements;
    for (const Account& account : m_accounts) {
        QJsonObject fields;
        fields.insert(QLatin1String(kUserName), account.username);
        // A name the store holds no password for gets an empty reference.
        fields.insert(QLatin1String(kPasswordRef),
                      m_stored.contains(account.username) ? secretKey(account.username) : QString());
        elements.append(fields);
    }
    QSettings settings;
    settings.setValue(QStringLiteral("login/savedAccountsJson"),
                      QString::fromUtf8(QJsonDocument(elements).toJson(QJsonDocument::Compact)));
}

void LoginStore::setOptions(bool rememberId, bool rememberPassword)
{
    m_rememberId = rememberId;
    // Turning the user name off turns the password off too, so (false, true) stores false for
    // both.
    m_rememberPassword = rememberId && rememberPassword;
    QSettings settings;
    settings.setValue(QStringLiteral("login/rememberId"), m_rememberId);
    settings.setValue(QStringLiteral("login/rememberPw"), m_rememberPassword);
}

LoginStore::SecretOutcome LoginStore::remember(const QString& username, const QString& password,
                                               bool rememberPassword)
{
    SecretOutcome outcome = SecretOutcome::NotAsked;
    // keepSecret runs before writeList, so the written reference shows whether the store took the
    // password.
    if (rememberPassword) {
        outcome = keepSecret(username, password);
    }
    Account* known = nullptr;
    for (Account& account : m_accounts) {
        if (account.username == username) {
            known = &account;
            break;
        }
    }
    // Without rememberPassword a known account keeps its earlier password in memory, and its
    // reference stays while m_stored still holds the name.
    if (known != nullptr) {
        if (rememberPassword) {
            known->password = password;
        }
    } else {
        m_accounts.append({username, rememberPassword ? password : QString()});
    }
    writeList();

    QSettings settings;
    // Remembering any account turns the user-name box on and makes that account the remembered
    // one.
    settings.setValue(QStringLiteral("login/rememberId"), true);
    settings.setValue(QStringLiteral("login/username"), username);
    m_rememberId = true;
    if (rememberPassword) {
        // Without a store to keep it in, the choice is not kept either: the
        // box comes back unticked and the user is not told again each run.
        const bool kept = outcome == SecretOutcome::Kept;
        settings.setValue(QStringLiteral("login/rememberPw"), kept);
        settings.setValue(QStringLiteral("login/passwordRef"), kept ? secretKey(username) : QString());
        m_rememberPassword = kept;
    }
    return outcome;
}

void LoginStore::forget(const QString& username)
{
    // Only the first match is removed.
    for (int i = 0; i < m_accounts.size(); ++i) {
        if (m_accounts[i].username == username) {
            m_accounts.removeAt(i);
            break;
        }
    }
    // The secret is deleted only when no account of that name remains and m_stored says the store
    // holds it.
    if (find(username) == nullptr && m_stored.contains(username)) {
        secrets().remove(secretKey(username));
        m_stored.remove(username);
    }
    writeList();

    QSettings settings;
    // The new first account becomes the remembered one, with a reference only when the store holds
    // its password. login/rememberPw is left as it was.
    if (!m_accounts.isEmpty()) {
        const Account& first = m_accounts.first();
        settings.setValue(QStringLiteral("login/username"), first.username);
        settings.setValue(QStringLiteral("login/passwordRef"),
                          m_stored.contains(first.username) ? secretKey(first.username) : QString());
    } else {
        settings.setValue(QStringLiteral("login/username"), QString());
        settings.setValue(QStringLiteral("login/passwordRef"), QString());
        settings.setValue(QStringLiteral("login/rememberId"), false);
        settings.setValue(QStringLiteral("login/rememberPw"), false);
        m_rememberId = false;
        m_rememberPassword = false;
    }
}
