#pragma once

// Whether the system reports a key or mouse button down right now, asked by
// Windows virtual-key code (0x01 left, 0x02 right, 0x04 middle, 0x05 X1,
// 0x06 X2 for the mouse). The stream input handler uses it to release keys
// and buttons whose release it never saw.

#include <memory>

namespace platform {

class KeyStateProbe {
public:
    virtual ~KeyStateProbe() = default;
    // Thread of the caller (the stream window's loop).
    virtual bool isDown(int virtualKey) = 0;
};

// The system's own probe. On Linux it reads the X server's key map through
// the connection of the SDL window that has the keyboard (SDL's own keyboard
// state where that is not an X11 window) and SDL's global mouse state, so it
// needs SDL's video subsystem; keys it cannot name count as up.
std::unique_ptr<KeyStateProbe> createSystemKeyStateProbe();

}
