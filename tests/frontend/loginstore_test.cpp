// The saved sign-in against a private settings store and the in-memory secret
// store: the remembered account, the account list, the check boxes, and that
// no password ever reaches the settings in clear.

#include "frontend/loginstore.h"
#include "support/qt_printers.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

using Outcome = LoginStore::SecretOutcome;

// gtest builds a new fixture for each test, so each test gets a fresh in-memory secret store and
// starts and ends with the login group removed from the default settings, seeing no account from
// another test.
class LoginStoreTest : public testing::Test {
protected:
    void SetUp() override { QSettings().remove(QStringLiteral("login")); }
    void TearDown() override { QSettings().remove(QStringLiteral("login")); }

    // Reads from the same default settings the store writes, for keys such as "login/username".
    static QVariant stored(const char* key) { return QSettings().value(QLatin1String(key)); }

    // Account names in the store's order, so duplicates and their positions show in comparisons.
    static QStringList names(const LoginStore& store)
    {
        QStringList result;
        for (const LoginStore::Account& account : store.accounts()) {
            result << account.username;
        }
        return result;
    }

    // Every value of the settings group, and the settings file itself.
    static bool settingsHold(const QString& text)
    {
        QSettings settings;
        // Synced first so the file on disk holds what the store wrote through its own settings
        // object.
        settings.sync();
        for (const QString& key : settings.allKeys()) {
            if (settings.value(key).toString().contains(text)) {
                return true;
            }
        }
        // A value that is not a string gives no match in the key scan; the raw file check still
        // finds the text there.
        QFile file(settings.fileName());
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8());
    }

    platform::MemorySecretStore m_secrets;
};

TEST_F(LoginStoreTest, FirstRunReadsNothingAndWritesNothing)
{
    LoginStore store(&m_secrets);
    store.load();
    EXPECT_FALSE(store.rememberId());
    EXPECT_FALSE(store.rememberPassword());
    EXPECT_TRUE(store.accounts().isEmpty());
    EXPECT_TRUE(store.formUserName().isEmpty());
    EXPECT_TRUE(store.formPassword().isEmpty());
    // load alone writes not even an empty list.
    EXPECT_FALSE(QSettings().contains(QStringLiteral("login/savedAccountsJson")));
}

TEST_F(LoginStoreTest, PasswordsLiveOnlyInTheSecretStore)
{
    {
        LoginStore store(&m_secrets);
        store.load();
        // Kept when the password box is ticked and the secret store took the password; NotAsked
        // when it is unticked.
        EXPECT_EQ(store.remember(QStringLiteral("alice"), QStringLiteral("s3cret-alice"), true), Outcome::Kept);
        EXPECT_EQ(store.remember(QStringLiteral("bob"), QStringLiteral("s3cret-bob"), false), Outcome::NotAsked);
    }
    EXPECT_FALSE(settingsHold(QStringLiteral("s3cret")));
    // bob's unticked sign-in makes him the remembered name but leaves passwordRef at alice's key,
    // and his list element gets an empty reference.
    EXPECT_EQ(stored("login/username").toString(), QStringLiteral("bob"));
    EXPECT_EQ(stored("login/passwordRef").toString(), LoginStore::secretKey(QStringLiteral("alice")));
    // Keys inside each element come out sorted, as Qt's JSON objects keep them.
    EXPECT_EQ(stored("login/savedAccountsJson").toString(),
              QStringLiteral(R"([{"passwordRef":"login/alice","username":"alice"},{"passwordRef":"","username":"bob"}])"));
    EXPECT_EQ(m_secrets.read(QStringLiteral("login/alice")).secret, QStringLiteral("s3cret-alice"));
    // One secret: bob's password never reached the store.
    EXPECT_EQ(m_secrets.size(), 1);

    // The next run fills the form with the remembered account; bob's
    // password was never kept.
    LoginStore next(&m_secrets);
    next.load();
    EXPECT_TRUE(next.rememberId());
    EXPECT_TRUE(next.rememberPassword());
    EXPECT_EQ(names(next), (QStringList {QStringLiteral("alice"), QStringLiteral("bob")}));
    EXPECT_EQ(next.find(QStringLiteral("alice"))->password, QStringLiteral("s3cret-alice"));
    EXPECT_TRUE(next.find(QStringLiteral("bob"))->password.isEmpty());
    // The form shows bob, the last name remembered, with an empty password although
    // rememberPassword is true, since bob has no secret.
    EXPECT_EQ(next.formUserName(), QStringLiteral("bob"));
    EXPECT_TRUE(next.formPassword().isEmpty());
}

TEST_F(LoginStoreTest, SigningInAgainWithoutThePasswordBoxKeepsTheSavedPassword)
{
    LoginStore store(&m_secrets);
    store.load();
    store.remember(QStringLiteral("alice"), QStringLiteral("first"), true);
    // A second sign-in with the box unticked neither replaces nor deletes the kept secret, and the
    // account is not listed twice.
    store.remember(QStringLiteral("alice"), QStringLiteral("second"), false);
    EXPECT_EQ(store.accounts().size(), 1);
    EXPECT_EQ(store.find(QStringLiteral("alice"))->password, QStringLiteral("first"));
    EXPECT_EQ(m_secrets.read(QStringLiteral("login/alice")).secret, QStringLiteral("first"));
    EXPECT_EQ(stored("login/passwordRef").toString(), QStringLiteral("login/alice"));
}

TEST_F(LoginStoreTest, WithoutASecretStoreThePasswordIsKeptForThisRunOnly)
{
    // The in-memory store now acts as if there were no secret store at all.
    m_secrets.setAvailable(false);
    LoginStore store(&m_secrets);
    store.load();
    EXPECT_EQ(store.remember(QStringLiteral("alice"), QStringLiteral("s3cret"), true), Outcome::NoStore);
    // NoStore: the password lives only in this store object, for this run.
    EXPECT_EQ(store.find(QStringLiteral("alice"))->password, QStringLiteral("s3cret"));
    EXPECT_FALSE(settingsHold(QStringLiteral("s3cret")));
    EXPECT_TRUE(stored("login/passwordRef").toString().isEmpty());
    // The password box is unticked: the next run does not try again.
    EXPECT_TRUE(store.rememberId());
    EXPECT_FALSE(store.rememberPassword());
    EXPECT_EQ(stored("login/rememberPw"), QVariant(false));

    m_secrets.setAvailable(true);
    LoginStore next(&m_secrets);
    next.load();
    // The next run finds the name but no password, since no reference was stored.
    EXPECT_EQ(next.formUserName(), QStringLiteral("alice"));
    EXPECT_TRUE(next.formPassword().isEmpty());
}

TEST_F(LoginStoreTest, AStoreThatIsDownAtStartKeepsTheReferences)
{
    {
        LoginStore store(&m_secrets);
        store.load();
        store.remember(QStringLiteral("alice"), QStringLiteral("pa"), true);
        store.remember(QStringLiteral("bob"), QStringLiteral("pb"), true);
    }
    m_secrets.setAvailable(false);
    {
        LoginStore down(&m_secrets);
        down.load();
        // With the store down, load reads no passwords; writeList must still write the references
        // back unchanged, or the next run could not find the secrets again.
        EXPECT_TRUE(down.find(QStringLiteral("alice"))->password.isEmpty());
        down.writeList();
    }
    m_secrets.setAvailable(true);
    LoginStore back(&m_secrets);
    back.load();
    EXPECT_EQ(back.find(QStringLiteral("alice"))->password, QStringLiteral("pa"));
    // The form password is bob's, the last account remembered.
    EXPECT_EQ(back.formPassword(), QStringLiteral("pb"));
}

TEST_F(LoginStoreTest, RememberedNameMissingFromTheListGoesToTheFront)
{
    QSettings settings;
    settings.setValue(QStringLiteral("login/rememberId"), true);
    settings.setValue(QStringLiteral("login/rememberPw"), false);
    settings.setValue(QStringLiteral("login/username"), QStringLiteral("carol"));
    settings.setValue(QStringLiteral("login/savedAccountsJson"),
                      QStringLiteral(R"([{"username":"alice"},{"username":""},7,{"username":"alice"}])"));
    LoginStore store(&m_secrets);
    store.load();
    // Duplicates stay; an element without a name is skipped.
    EXPECT_EQ(names(store), (QStringList {QStringLiteral("carol"), QStringLiteral("alice"), QStringLiteral("alice")}));
    EXPECT_TRUE(store.find(QStringLiteral("carol"))->password.isEmpty());
    EXPECT_EQ(store.formUserName(), QStringLiteral("carol"));
    EXPECT_TRUE(stored("login/savedAccountsJson").toString().startsWith(QStringLiteral(R"([{"passwordRef":"","username":"carol"})")));
}

TEST_F(LoginStoreTest, UnreadableListReadsEmptyAndIsNotRewritten)
{
    QSettings().setValue(QStringLiteral("login/savedAccountsJson"), QStringLiteral("{not json"));
    LoginStore store(&m_secrets);
    store.load();
    EXPECT_TRUE(store.accounts().isEmpty());
    // load leaves a value it cannot parse untouched instead of writing an empty list over it.
    EXPECT_EQ(stored("login/savedAccountsJson").toString(), QStringLiteral("{not json"));
}

TEST_F(LoginStoreTest, CheckBoxes)
{
    LoginStore store(&m_secrets);
    // A password without the remembered id is refused, so both keys are stored false; setOptions
    // needs no load first.
    store.setOptions(false, true);
    EXPECT_FALSE(store.rememberPassword());
    EXPECT_EQ(stored("login/rememberId"), QVariant(false));
    EXPECT_EQ(stored("login/rememberPw"), QVariant(false));
    store.setOptions(true, true);
    // With the id ticked the password box holds.
    EXPECT_EQ(stored("login/rememberPw"), QVariant(true));
}

TEST_F(LoginStoreTest, ForgettingAccounts)
{
    LoginStore store(&m_secrets);
    store.load();
    store.remember(QStringLiteral("alice"), QStringLiteral("pa"), true);
    store.remember(QStringLiteral("bob"), QStringLiteral("pb"), true);

    // An unknown name still makes the first account the remembered one.
    store.forget(QStringLiteral("nobody"));
    EXPECT_EQ(stored("login/username").toString(), QStringLiteral("alice"));
    EXPECT_EQ(stored("login/passwordRef").toString(), QStringLiteral("login/alice"));

    store.forget(QStringLiteral("alice"));
    // Forgetting alice deletes her secret and makes bob the remembered name; rememberId stays on
    // while an account is left.
    EXPECT_EQ(m_secrets.read(QStringLiteral("login/alice")).status, platform::SecretStatus::Missing);
    EXPECT_EQ(stored("login/username").toString(), QStringLiteral("bob"));
    EXPECT_TRUE(store.rememberId());

    // With the last account gone, both boxes go off, the name is emptied, and the list is written
    // as "[]" instead of being removed.
    store.forget(QStringLiteral("bob"));
    EXPECT_TRUE(store.accounts().isEmpty());
    EXPECT_EQ(m_secrets.size(), 0);
    EXPECT_FALSE(store.rememberId());
    EXPECT_FALSE(store.rememberPassword());
    EXPECT_EQ(stored("login/rememberId"), QVariant(false));
    EXPECT_EQ(stored("login/rememberPw"), QVariant(false));
    EXPECT_TRUE(stored("login/username").toString().isEmpty());
    EXPECT_EQ(stored("login/savedAccountsJson").toString(), QStringLiteral("[]"));
}

TEST_F(LoginStoreTest, ClearPasswordsOfAnOlderVersionMoveIntoTheSecretStore)
{
    QSettings settings;
    settings.setValue(QStringLiteral("login/rememberId"), true);
    settings.setValue(QStringLiteral("login/rememberPw"), true);
    settings.setValue(QStringLiteral("login/username"), QStringLiteral("alice"));
    settings.setValue(QStringLiteral("login/password"), QStringLiteral("old-clear"));
    settings.setValue(QStringLiteral("login/savedAccountsJson"),
                      QStringLiteral(R"([{"username":"alice","password":"old-clear"}])"));
    LoginStore store(&m_secrets);
    store.load();
    // A clear password from an older version, both in login/password and in the list, is moved
    // into the secret store under alice's key on load and removed from every settings value, the
    // file and the login/password key.
    EXPECT_EQ(store.formPassword(), QStringLiteral("old-clear"));
    EXPECT_EQ(m_secrets.read(QStringLiteral("login/alice")).secret, QStringLiteral("old-clear"));
    EXPECT_FALSE(settingsHold(QStringLiteral("old-clear")));
    EXPECT_FALSE(QSettings().contains(QStringLiteral("login/password")));
}

}
