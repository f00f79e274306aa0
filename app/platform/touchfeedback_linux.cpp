/*
 * Linux build: no system feedback exists to switch off.
 */
#include "platform/touchfeedback.h"

namespace platform {

bool disableTouchFeedback(SDL_Window*)
{
    return false;
}

}
