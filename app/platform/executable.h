#pragma once

#include <QString>

namespace platform {

// Directory holding the running executable, without a trailing separator.
// Usable before the application object exists. Empty when unknown.
QString executableDirectory();

}
