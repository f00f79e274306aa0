#pragma once

// The remembered sign-in and the saved accounts of the launcher, kept in the
// settings group "login":
//   "login/rememberId", "login/rememberPw"   the two check boxes (bools)
//   "login/username"                         the remembered user name
//   "login/passwordRef"                      the secret-store key of its password, or empty
//   "login/savedAccountsJson"                [{"username": "...", "passwordRef": "..."}, ...]
// Passwords themselves live only in the platform's secret store, one entry
// per user name; the settings never hold one in clear. Main thread (the
// secret store runs the event loop while it waits).

#include "platform/secretstore.h"

#include <QList>
#include <QSet>
#include <QString>

class LoginStore {
public:
    struct Account {
        QString username;
        QString password;  // empty when none was saved or the store could not give it
    };

    // What a write of a password came to.
    enum class SecretOutcome {
        Kept,         // in the secret store
        NotAsked,     // no password was to be kept
        NoStore,      // no secret store answered: kept for this run only
    };

    // With no store given, every call goes to the process's store of the
    // moment (platform::secretStore()).
    explicit LoginStore(platform::SecretStore* secrets = nullptr);

    // Reads the group; inserts the remembered user name at the front of the
    // list (and writes the list back) when remembering is on and the list
    // lacks it. A list that is not a JSON array reads as empty. Passwords
    // written in clear by an older version move into the secret store (and
    // leave the settings) when the store answers.
    void load();

    bool rememberId() const { return m_rememberId; }
    bool rememberPassword() const { return m_rememberPassword; }
    const QList<Account>& accounts() const { return m_accounts; }
    // The sign-in form's values after load: the remembered account's user
    // name and, when the password is remembered, its password.
    const QString& formUserName() const { return m_formUserName; }
    const QString& formPassword() const { return m_formPassword; }
    // The first account with exactly that user name, or null.
    const Account* find(const QString& username) const;

    // The two check boxes; the password is never remembered without the
    // user name.
    void setOptions(bool rememberId, bool rememberPassword);

    // Remembers a user name: a new account goes to the end of the list, a
    // known one keeps its place. With `rememberPassword` the password is kept
    // (in the list and as the remembered password; without a secret store
    // for this run only, and the password box is unticked); without, a
    // password saved earlier stays.
    SecretOutcome remember(const QString& username, const QString& password, bool rememberPassword);

    // Forgets the first account with that user name and its saved password;
    // the first remaining account becomes the remembered one, and with none
    // left both check boxes go off.
    void forget(const QString& username);

    // Writes the list to the settings.
    void writeList();

    // The secret-store key of a user name's password.
    static QString secretKey(const QString& username);

private:
    SecretOutcome keepSecret(const QString& username, const QString& password);
    platform::SecretStore& secrets() const { return m_secrets != nullptr ? *m_secrets : platform::secretStore(); }

    platform::SecretStore* m_secrets = nullptr;
    bool m_rememberId = false;
    bool m_rememberPassword = false;
    QList<Account> m_accounts;
    // User names whose password the secret store holds.
    QSet<QString> m_stored;
    QString m_formUserName;
    QString m_formPassword;
};
