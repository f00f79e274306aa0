/*
 * Reports the joysticks SDL cannot treat as game controllers. listUnmappedGamepads brings up the
 * game-controller subsystem, loads the saved and database mappings through a short-lived
 * GamepadMappingStore, then opens each unmapped joystick and judges from its axis, button and hat
 * counts whether it looks like a gamepad. It shuts the subsystem down again before returning the
 * names.
 */
#include "shell/gamepadlisting.h"

#include "shell/gamepadmappingstore.h"

std::string gamepadGuidString(SDL_JoystickGUID guid)
{
    // 32 hex digits for the GUID's 16 bytes, plus the terminating null.
    char text[33];
    SDL_JoystickGetGUIDString(guid, text, sizeof(text));
    return text;
}

std::string listUnmappedGamepads()
{
    std::string names;
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
        return names;
    }
    {
        GamepadMappingStore mappings;
        mappings.loadIntoSdl();
    }
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_IsGameController(i)) {
            continue;
        }
        const char* name = SDL_JoystickNameForIndex(i);
        const std::string guid = gamepadGuidString(SDL_JoystickGetDeviceGUID(i));
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unmapped joystick: %s %s", name != nullptr ? name : "<UNKNOWN>",
                    guid.c_str());
        SDL_Joystick* joystick = SDL_JoystickOpen(i);
        if (joystick == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to open joystick for query: %s", SDL_GetError());
            continue;
        }
        const int axes = SDL_JoystickNumAxes(joystick);
        const int buttons = SDL_JoystickNumButtons(joystick);
        const int hats = SDL_JoystickNumHats(joystick);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Number of axes: %d | Number of buttons: %d | Number of hats: %d",
                    axes, buttons, hats);
        // A device with, say, 6 axes, 12 buttons and 1 hat counts as a gamepad; one with 3 axes or
        // with 2 hats does not.
        if (axes >= 4 && axes <= 8 && buttons >= 8 && hats <= 1) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Joystick likely to be an unmapped game controller");
            if (!names.empty()) {
                names += ", ";
            }
            names += name != nullptr ? name : "";
        }
        SDL_JoystickClose(joystick);
    }
    // Drops the device events queued while the subsystem was up, so later readers of SDL's event
    // queue do not act on them.
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    SDL_FlushEvents(SDL_JOYDEVICEADDED, SDL_JOYDEVICEREMOVED);
    SDL_FlushEvents(SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMAPPED);
    return names;
}
