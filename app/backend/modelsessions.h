#pragma once

// Where the host and app models' stream sessions come from: a factory the
// stream side (app/streaming) registers. The models include and link no
// session code, so a program that lists hosts and apps without streaming
// carries none through them; until a factory is registered they hand out no
// session (null).

class NvApp;
class NvComputer;
class Session;

namespace modelsessions {

// A new session for `computer` and a copy of `app`; the caller owns it.
using Factory = Session* (*)(NvComputer* computer, const NvApp& app);

// Makes `factory` the models' (null: none). Main thread, before a model hands
// out a session.
void setFactory(Factory factory);

}
