#include "platform/secretstore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDebug>
#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace platform {

namespace {

// How long one call waits for the Secret Service (a locked collection may ask
// the user to unlock it first).
constexpr int kAnswerTimeoutMs = 10000;
constexpr char kServiceName[] = "KiVo";

// Runs one job and waits (bounded) for its end. The job deletes itself when it
// finishes, also when this call gave up waiting.
bool runJob(QKeychain::Job* job, QKeychain::Error* error, QString* text)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    const QMetaObject::Connection done = QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* ended) {
        finished = true;
        *error = ended->error();
        if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(ended)) {
            *text = reader->textData();
        }
        loop.quit();
    });
    QTimer::singleShot(kAnswerTimeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!finished) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    QObject::disconnect(done);
    if (!finished) {
        qWarning() << "Secret store: no answer within" << kAnswerTimeoutMs << "ms";
    }
    return finished;
}

SecretStatus statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return SecretStatus::Ok;
    case QKeychain::EntryNotFound:
        return SecretStatus::Missing;
    default:
        return SecretStatus::Unavailable;
    }
}

// Whether a Secret Service runs on the session bus or can be started there.
// The keychain reports a lookup that reached no service as a missing entry.
bool secretServiceReachable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return false;
    }
    const QString name = QStringLiteral("org.freedesktop.secrets");
    if (bus.interface()->isServiceRegistered(name).value()) {
        return true;
    }
    return bus.interface()->activatableServiceNames().value().contains(name);
}

class SecretServiceStore : public SecretStore {
public:
    SecretStatus write(const QString& key, const QString& secret) override
    {
        auto* job = new QKeychain::WritePasswordJob(QLatin1String(kServiceName));
        job->setKey(key);
        job->setTextData(secret);
        return finish(job, "write", nullptr);
    }

    SecretReadResult read(const QString& key) override
    {
        auto* job = new QKeychain::ReadPasswordJob(QLatin1String(kServiceName));
        job->setKey(key);
        SecretReadResult result;
        result.status = finish(job, "read", &result.secret);
        if (result.status == SecretStatus::Missing && !secretServiceReachable()) {
            result.status = SecretStatus::Unavailable;
        }
        if (result.status != SecretStatus::Ok) {
            result.secret.clear();
        }
        return result;
    }

    SecretStatus remove(const QString& key) override
    {
        auto* job = new QKeychain::DeletePasswordJob(QLatin1String(kServiceName));
        job->setKey(key);
        const SecretStatus status = finish(job, "remove", nullptr);
        if (status == SecretStatus::Missing && !secretServiceReachable()) {
            return SecretStatus::Unavailable;
        }
        return status;
    }

private:
    static SecretStatus finish(QKeychain::Job* job, const char* what, QString* secret)
    {
        QKeychain::Error error = QKeychain::OtherError;
        QString text;
        if (!runJob(job, &error, &text)) {
            return SecretStatus::Unavailable;
        }
        const SecretStatus status = statusOf(error);
        if (status == SecretStatus::Unavailable) {
            // The error text names the backend's complaint, never the secret.
            qWarning() << "Secret store:" << what << "failed, error" << int(error);
        }
        if (secret != nullptr) {
            *secret = text;
        }
        return status;
    }
};

}

std::unique_ptr<SecretStore> createSystemSecretStore()
{
    return std::make_unique<SecretServiceStore>();
}

}
