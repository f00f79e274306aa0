#pragma once

// The factory the stream process gives the session: each session's input
// handler with the real services (core senders, SDL, virtual USB, the running
// session, the preferences store).

#include "streaming/streaminputhooks.h"

namespace input {

StreamInputHandlerFactory systemInputHandlerFactory();

}
