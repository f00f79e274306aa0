#pragma once

#include <QString>

#include <map>
#include <memory>

// The platform's secret store: where the launcher keeps the passwords of
// saved accounts, so that the settings store holds only the key that names
// one. On Windows the credential store, on Linux the desktop's Secret Service
// (through qtkeychain). Every call blocks until the store answered (at most
// 10 seconds) and must run on the main thread (the store's replies arrive
// through the Qt event loop, which the call runs meanwhile).

namespace platform {

enum class SecretStatus {
    Ok,
    Missing,      // read or remove: the store holds nothing under the key
    Unavailable,  // no store is reachable, it refused, or it did not answer in time
};

struct SecretReadResult {
    SecretStatus status = SecretStatus::Unavailable;
    QString secret;  // empty unless status is Ok
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual SecretStatus write(const QString& key, const QString& secret) = 0;
    virtual SecretReadResult read(const QString& key) = 0;
    virtual SecretStatus remove(const QString& key) = 0;
};

// The store of the process: the one installed last, else the system's
// (created on first use for the application's service name).
SecretStore& secretStore();

// Replaces the process's store (tests, and a stand-in where the system has
// none); null goes back to the system's.
void installSecretStore(std::unique_ptr<SecretStore> store);

// The system's store (one implementation per platform).
std::unique_ptr<SecretStore> createSystemSecretStore();

// A store in memory that can be switched off: the stand-in for tests that
// need no desktop session. While unavailable every call answers Unavailable.
class MemorySecretStore : public SecretStore {
public:
    SecretStatus write(const QString& key, const QString& secret) override;
    SecretReadResult read(const QString& key) override;
    SecretStatus remove(const QString& key) override;

    void setAvailable(bool available) { m_available = available; }
    int size() const { return int(m_secrets.size()); }

private:
    bool m_available = true;
    std::map<QString, QString> m_secrets;
};

}
