#pragma once

// Lets a test load designs the way they load with every design compiled at
// run time, also those built into the library as code.

#include <cstdlib>

namespace kivo_ui_test {

// Loads run while the variable that has every design compiled at run time
// is set (the application's windows are built into the library otherwise).
class InterpretedDesigns {
public:
    InterpretedDesigns() { setenv(kVariable, "1", 1); }
    ~InterpretedDesigns() { unsetenv(kVariable); }
    InterpretedDesigns(const InterpretedDesigns&) = delete;
    InterpretedDesigns& operator=(const InterpretedDesigns&) = delete;

private:
    static constexpr const char* kVariable = "KIVO_UI_INTERPRET_DESIGNS";
};

}
