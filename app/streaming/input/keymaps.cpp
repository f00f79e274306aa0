/*
 * Translates SDL scancodes into the stream's virtual key codes and modifier flags, and into usages
 * and modifier bits for the virtual USB keyboard. virtualKeyForScancode tries contiguous offset
 * ranges first, then three special scancodes, then the fixed table. protocolModifiers and
 * hidModifierBit turn modifier state into bit masks. isCheckableVirtualKey tests membership in a
 * fixed set of codes.
 */
#include "streaming/input/keymaps.h"

namespace input {

namespace {

// One table row. flagged is copied into VirtualKeyMapping::flagged.
struct FixedKey {
    int scancode;
    int16_t code;
    bool flagged;
};

// Scancodes that map one to one (ranges are handled in the function).
constexpr FixedKey kFixedKeys[] = {
    {39, 0x30, false},  {40, 0x0D, false},  {88, 0x0D, false},  {41, 0x1B, false},  {42, 0x08, false},
    {43, 0x09, false},  {44, 0x20, false},  {45, 0xBD, false},  {46, 0xBB, false},  {47, 0xDB, false},
    {48, 0xDD, false},  {49, 0xDC, false},  {51, 0xBA, false},  {52, 0xDE, false},  {53, 0xC0, false},
    {54, 0xBC, false},  {55, 0xBE, false},  {56, 0xBF, false},  {57, 0x14, false},  {70, 0x2C, false},
    {71, 0x91, false},  {72, 0x13, false},  {73, 0x2D, false},  {74, 0x24, false},  {75, 0x21, false},
    {76, 0x2E, false},  {77, 0x23, false},  {78, 0x22, false},  {79, 0x27, false},  {80, 0x25, false},
    {81, 0x28, false},  {82, 0x26, false},  {83, 0x90, false},  {84, 0x6F, false},  {85, 0x6A, false},
    {86, 0x6D, false},  {87, 0x6B, false},  {98, 0x60, false},  {99, 0x6E, false},  {100, 0xE2, false},
    {101, 0x5D, false}, {116, 0x2B, false}, {117, 0x2F, false}, {119, 0x29, false}, {133, 0x6C, false},
    {135, 0xE2, true},  {137, 0xDC, true},  {144, 0x15, false}, {241, 0x15, false}, {242, 0x15, false},
    {145, 0x19, true},  {156, 0x0C, false}, {224, 0xA2, false}, {225, 0xA0, false}, {226, 0xA4, false},
    {228, 0xA3, false}, {229, 0xA1, false}, {268, 0xAA, false}, {269, 0xAC, false}, {270, 0xA6, false},
    {271, 0xA7, false}, {272, 0xA9, false}, {273, 0xA8, false}, {274, 0xAB, false},
};

// Sets known, code and flagged; every other field keeps VirtualKeyMapping's default.
VirtualKeyMapping mapped(int16_t code, bool flagged = false)
{
    VirtualKeyMapping m;
    m.known = true;
    m.code = code;
    m.flagged = flagged;
    return m;
}

}

// Ranges map by a fixed offset: scancode 4 gives 65 (0x41), 30 gives 49, 58 gives 112 and 104
// gives 124. A scancode matched nowhere returns a default-constructed mapping.
VirtualKeyMapping virtualKeyForScancode(int scancode, uint16_t sdlModifiers, bool systemKeysCaptured)
{
    if (scancode >= 4 && scancode <= 29) {
        return mapped(int16_t(scancode + 61));
    }
    if (scancode >= 30 && scancode <= 38) {
        return mapped(int16_t(scancode + 19));
    }
    if (scancode >= 58 && scancode <= 69) {
        return mapped(int16_t(scancode + 54));
    }
    if (scancode >= 89 && scancode <= 97) {
        return mapped(int16_t(scancode + 8));
    }
    if (scancode >= 104 && scancode <= 115) {
        return mapped(int16_t(scancode + 20));
    }
    // Scancodes 227 and 231 are mapped to 0x5B and 0x5C but are marked dropped unless system keys
    // are captured.
    if (scancode == 227 || scancode == 231) {
        VirtualKeyMapping m = mapped(scancode == 227 ? 0x5B : 0x5C);
        m.dropped = !systemKeysCaptured;
        return m;
    }
    // With Shift, Ctrl or Gui held, scancode 230 maps to 0xA5.
    if (scancode == 230) {
        if (sdlModifiers & (kModShift | kModCtrl | kModGui)) {
            return mapped(0xA5);
        }
        // Alone, right Alt is the Korean layout's Hangul key.
        VirtualKeyMapping m = mapped(0x15, true);
        m.clearAlt = true;
        return m;
    }
    // Linear search of the table, where the first matching scancode wins.
    for (const FixedKey& key : kFixedKeys) {
        if (key.scancode == scancode) {
            return mapped(key.code, key.flagged);
        }
    }
    return VirtualKeyMapping{};
}

// Gui adds 0x08 only when system keys are captured, in line with the dropped scancodes 227 and 231
// above. Example: Ctrl with Alt gives 0x06.
uint8_t protocolModifiers(uint16_t sdlModifiers, bool systemKeysCaptured)
{
    uint8_t flags = 0;
    if (sdlModifiers & kModShift) {
        flags |= 0x01;
    }
    if (sdlModifiers & kModCtrl) {
        flags |= 0x02;
    }
    if (sdlModifiers & kModAlt) {
        flags |= 0x04;
    }
    if ((sdlModifiers & kModGui) && systemKeysCaptured) {
        flags |= 0x08;
    }
    return flags;
}

// Scancodes 4–49 and 51–99 are used unchanged as the usage; 144, 145, 241 and 242 get fixed usages
// marked autoRelease. For 241 and 242, a match on keycode is enough. Anything else, including 50,
// keeps the default usage.
HidKeyMapping hidUsageForScancode(int scancode, int keycode)
{
    HidKeyMapping m;
    if ((scancode >= 4 && scancode <= 49) || (scancode >= 51 && scancode <= 99)) {
        m.usage = uint8_t(scancode);
    }
    else if (scancode == 144 || scancode == 145) {
        m.usage = uint8_t(scancode == 144 ? 0x90 : 0x91);
        m.autoRelease = true;
    }
    else if (scancode == 241 || scancode == 242 || keycode == 241 || keycode == 242) {
        m.usage = 0x90;
        m.autoRelease = true;
    }
    return m;
}

// Scancodes 224–231 each give one bit: 224 gives 0x01 and 231 gives 0x80. Everything else gives 0.
uint8_t hidModifierBit(int scancode)
{
    return scancode >= 224 && scancode <= 231 ? uint8_t(1u << (scancode - 224)) : 0;
}

// Pure range test on the code, true only for the listed ranges and single values.
bool isCheckableVirtualKey(int vk)
{
    return (vk >= 0x41 && vk <= 0x5A) || (vk >= 0x30 && vk <= 0x39) || vk == 0x08 || vk == 0x09 || vk == 0x0D ||
           vk == 0x1B || vk == 0x20 || (vk >= 0x70 && vk <= 0x7B) || (vk >= 0xA0 && vk <= 0xA5) ||
           (vk >= 0xBA && vk <= 0xC0) || (vk >= 0xDB && vk <= 0xDE);
}

}
