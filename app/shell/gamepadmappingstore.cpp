/*
 * Holds the user's SDL game-controller mappings and feeds them to SDL. Construction starts the
 * process's one mapping-database download, merges the settings array with the
 * SDL_GAMECONTROLLERCONFIG hint by GUID and writes the merge back. loadIntoSdl then adds the
 * database file, followed by the user mappings. Every store shares the global fetcher, which a Qt
 * post routine deletes when the application object is destroyed.
 */
#include "shell/gamepadmappingstore.h"

#include "shell/compatfetcher.h"
#include "shell/datapaths.h"

#include <QCoreApplication>
#include <QSettings>
#include <QThread>

#include <SDL.h>

namespace {

constexpr char kSettingsArray[] = "gcmapping";
constexpr char kDatabaseFile[] = "gamecontrollerdb.txt";

// The process-wide database download. It goes when the application object
// does, before the object is gone: its network manager's thread must not
// outlive the application, where Qt's network code runs on without one (and
// a download still in flight at exit crashed a program there).
MappingFetcher* g_mappingFetcher = nullptr;

void endMappingFetcher()
{
    // The fetcher is deleted only from its own thread; when the post routine runs on any other
    // thread, it is left in place.
    if (g_mappingFetcher != nullptr && g_mappingFetcher->thread() == QThread::currentThread()) {
        delete g_mappingFetcher;
        g_mappingFetcher = nullptr;
    }
}

}

QString UserGamepadMapping::sdlMappingString() const
{
    if (guid.isEmpty() || mapping.isEmpty()) {
        return QString();
    }
    return guid + QLatin1Char(',') + mapping;
}

GamepadMappingStore::GamepadMappingStore()
{
    // Only the first store of the process creates the fetcher, and the post routine is registered
    // once with it.
    if (g_mappingFetcher == nullptr) {
        g_mappingFetcher = new MappingFetcher();
        g_mappingFetcher->start();
        qAddPostRoutine(endMappingFetcher);
    }

    QSettings settings;
    const int count = settings.beginReadArray(QLatin1String(kSettingsArray));
    for (int i = 0; i < count; i++) {
        settings.setArrayIndex(i);
        UserGamepadMapping entry;
        entry.mapping = settings.value(QStringLiteral("mapping")).toString();
        entry.guid = settings.value(QStringLiteral("guid")).toString();
        // Entries are keyed by GUID, so when two saved entries share a GUID the one at the later
        // index wins.
        m_mappings[entry.guid] = entry;
    }
    settings.endArray();

    const char* hint = SDL_GetHint(SDL_HINT_GAMECONTROLLERCONFIG);
    if (hint != nullptr) {
        const QStringList lines = QString::fromLocal8Bit(hint).split(u'\n', Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            UserGamepadMapping entry;
            // The text before the first comma is the GUID and the rest after that comma is the
            // mapping; a line without a comma yields an empty mapping. Hint entries are read after
            // the saved ones, so they replace saved entries with the same GUID.
            entry.guid = line.section(u',', 0, 0);
            entry.mapping = line.mid(entry.guid.size() + 1);
            m_mappings[entry.guid] = entry;
        }
    }

    // Persists the merge, so mappings from the hint become saved mappings.
    save();
}

void GamepadMappingStore::save()
{
    QSettings settings;
    // Removing the array first drops old entries whose indices lie past the new count.
    settings.remove(QLatin1String(kSettingsArray));
    settings.beginWriteArray(QLatin1String(kSettingsArray));
    int index = 0;
    for (const UserGamepadMapping& entry : m_mappings) {
        settings.setArrayIndex(index++);
        settings.setValue(QStringLiteral("guid"), entry.guid);
        settings.setValue(QStringLiteral("mapping"), entry.mapping);
    }
    settings.endArray();
}

QList<UserGamepadMapping> GamepadMappingStore::userMappings() const
{
    return m_mappings.values();
}

void GamepadMappingStore::loadIntoSdl()
{
    const QByteArray database = DataPaths::loadDataFile(QLatin1String(kDatabaseFile));
    if (database.isEmpty()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load gamepad mapping file");
    } else {
        // The second argument makes SDL free the memory stream when done; the byte array still
        // owns the data.
        const int added = SDL_GameControllerAddMappingsFromRW(
            SDL_RWFromConstMem(database.constData(), static_cast<int>(database.size())), 1);
        if (added < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Error loading gamepad mappings: %s", SDL_GetError());
        } else if (added == 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "0 new mappings found in gamecontrollerdb.txt. Is it corrupt?");
        } else {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Loaded %d new gamepad mappings", added);
        }
        if (added <= 0) {
            // Only the downloaded copy goes; the shipped one stays the fallback.
            DataPaths::removeCacheFile(QLatin1String(kDatabaseFile));
        }
    }

    // These are added after the database, so a user mapping replaces a database mapping for the
    // same GUID. SDL returns 1 for a new mapping and 0 for an updated one, and the update is not
    // logged.
    for (const UserGamepadMapping& entry : m_mappings) {
        const QByteArray mapping = entry.sdlMappingString().toLocal8Bit();
        const int result = SDL_GameControllerAddMapping(mapping.constData());
        if (result < 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to add mapping: %s", mapping.constData());
        } else if (result == 1) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Loaded saved user mapping: %s", mapping.constData());
        }
    }
}
