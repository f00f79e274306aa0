#pragma once

// Makes the stream session the host and app models' sessions
// (backend/modelsessions.h). Main thread, before a model hands out one.
void registerModelSessionFactory();
