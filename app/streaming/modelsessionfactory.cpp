/*
 * Installs a factory that makes a new Session for each computer and app a model asks for.
 */
#include "streaming/modelsessionfactory.h"

#include "backend/modelsessions.h"
#include "streaming/session.h"

void registerModelSessionFactory()
{
    modelsessions::setFactory([](NvComputer* computer, const NvApp& app) { return new Session(computer, app); });
}
