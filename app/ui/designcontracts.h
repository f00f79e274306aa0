#pragma once

#include "ui/bridge/kivoui.h"

#include <vector>

namespace kivo_ui {

// The contract of every typed window of the application; a new typed window
// adds its own here so that the design checks cover it.
const std::vector<const DesignContract*>& allDesignContracts();

}
