/*
 * Keeps the process's one secret store in a function-local static. secretStore creates the system
 * store on first use when none is installed. installSecretStore swaps in another store, and
 * installing null makes the next secretStore call create the system store again. MemorySecretStore
 * answers from a map.
 */
#include "platform/secretstore.h"

namespace platform {

namespace {

std::unique_ptr<SecretStore>& installed()
{
    // References returned by secretStore point at the object owned here, so they dangle once
    // installSecretStore replaces it.
    static std::unique_ptr<SecretStore> store;
    return store;
}

}

SecretStore& secretStore()
{
    std::unique_ptr<SecretStore>& store = installed();
    if (!store) {
        store = createSystemSecretStore();
    }
    return *store;
}

void installSecretStore(std::unique_ptr<SecretStore> store)
{
    installed() = std::move(store);
}

SecretStatus MemorySecretStore::write(const QString& key, const QString& secret)
{
    if (!m_available) {
        return SecretStatus::Unavailable;
    }
    // Writing an existing key overwrites its secret.
    m_secrets[key] = secret;
    return SecretStatus::Ok;
}

SecretReadResult MemorySecretStore::read(const QString& key)
{
    if (!m_available) {
        // The default result is Unavailable with an empty secret.
        return {};
    }
    const auto found = m_secrets.find(key);
    if (found == m_secrets.end()) {
        return {SecretStatus::Missing, QString()};
    }
    return {SecretStatus::Ok, found->second};
}

SecretStatus MemorySecretStore::remove(const QString& key)
{
    if (!m_available) {
        return SecretStatus::Unavailable;
    }
    // erase returns 0 or 1 for a map, so a second remove of the same key answers Missing.
    return m_secrets.erase(key) > 0 ? SecretStatus::Ok : SecretStatus::Missing;
}

}
