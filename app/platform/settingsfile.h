#pragma once

#include <QString>

namespace platform {

// Makes the settings file at `path` readable and writable by its owner only.
// A file that does not exist yet is created empty with that mode (its folder
// too), so a secret stored afterwards never sits in a file others can read;
// later saves keep the mode. An empty path (a store that is not a file) needs
// nothing. Returns false when the file could not be created or restricted.
bool restrictSettingsFileToOwner(const QString& path);

}
