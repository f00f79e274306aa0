// The data server's gamepad mapping database, once kept in the cache: loaded
// into SDL's game-controller subsystem as a stream does before it opens the
// controllers, together with the user's own mappings.

#include "dataserver_support.h"
#include "shell/gamepadmappingstore.h"

#include <QByteArray>
#include <QLatin1String>

#include <SDL.h>

#include <stdint.h>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    initializeDataServerFuzzing(argc, argv);
    SDL_SetHint(SDL_HINT_GAMECONTROLLERCONFIG, "03000000de280000ff11000001000000,Fuzz Pad,a:b0,b:b1,x:b2,y:b3,");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DataPaths::storeCacheFile(QLatin1String("gamecontrollerdb.txt"),
                              QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    // A fresh subsystem each time: its quit drops the mappings added.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        return 0;
    }
    GamepadMappingStore store;
    store.loadIntoSdl();
    for (int i = 0; i < SDL_GameControllerNumMappings(); i++) {
        SDL_free(SDL_GameControllerMappingForIndex(i));
    }
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    return 0;
}
