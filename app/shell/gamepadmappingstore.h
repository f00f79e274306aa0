#pragma once

#include <QList>
#include <QMap>
#include <QString>

// One saved SDL game-controller mapping: the controller's GUID text and the
// rest of the mapping line after the GUID and its comma (the name, then the
// bindings).
struct UserGamepadMapping {
    QString guid;
    QString mapping;

    // GUID + "," + mapping when both are set, else an empty text.
    QString sdlMappingString() const;
};

// The user's own SDL game-controller mappings (settings array "gcmapping",
// merged with the lines of the SDL_GAMECONTROLLERCONFIG hint) and the loader
// that adds the mapping database "gamecontrollerdb.txt" and then those
// mappings to SDL. A short-lived value, created on the main thread before
// controllers are opened. The first one of a process starts the one download
// of the mapping database.
class GamepadMappingStore {
public:
    GamepadMappingStore();

    void save();
    // In GUID order.
    QList<UserGamepadMapping> userMappings() const;
    // SDL's game-controller subsystem must be initialised by the caller.
    void loadIntoSdl();

private:
    QMap<QString, UserGamepadMapping> m_mappings;
};
