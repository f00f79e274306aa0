// TEMPORARY: placeholder bodies of the controller's flows that are still
// being written (sign-in, assignment, pairing, reboot wait and end of use,
// user record, the managed stream child and its end). Each only logs that
// it is not built yet. Whoever writes a flow deletes its functions here as
// they are defined in their own file; this file goes away with the last one.

#include "frontend/slintfrontend.h"

#include <QDebug>

namespace {

void notBuiltYet(const char* function)
{
    qWarning("Slint frontend: %s is not built yet", function);
}

}

void SlintFrontend::startManagedStream(const QString&, const QString&, bool)
{
    notBuiltYet("startManagedStream");
}

void SlintFrontend::stopManagedStream()
{
    notBuiltYet("stopManagedStream");
}

bool SlintFrontend::sendToStreamProcess(const QByteArray&)
{
    notBuiltYet("sendToStreamProcess");
    return false;
}

void SlintFrontend::sendSessionIdentity()
{
    notBuiltYet("sendSessionIdentity");
}

void SlintFrontend::readStreamProcessOutput()
{
    notBuiltYet("readStreamProcessOutput");
}

void SlintFrontend::onStreamProcessError(int)
{
    notBuiltYet("onStreamProcessError");
}

void SlintFrontend::onStreamProcessFinished(int, int)
{
    notBuiltYet("onStreamProcessFinished");
}

void SlintFrontend::killStreamAfterTimeout()
{
    notBuiltYet("killStreamAfterTimeout");
}

void SlintFrontend::onStreamFinished(int, bool)
{
    notBuiltYet("onStreamFinished");
}

void SlintFrontend::resetUsbState()
{
    notBuiltYet("resetUsbState");
}

void SlintFrontend::applyStreamUsbState(const QByteArray&)
{
    notBuiltYet("applyStreamUsbState");
}

void SlintFrontend::sendUsbCommand(const QString&, const QString&)
{
    notBuiltYet("sendUsbCommand");
}

void SlintFrontend::sendUsbStart()
{
    notBuiltYet("sendUsbStart");
}

void SlintFrontend::onUsbOperationTimeout()
{
    notBuiltYet("onUsbOperationTimeout");
}

void SlintFrontend::sendRemainingTimeToStream(bool)
{
    notBuiltYet("sendRemainingTimeToStream");
}

bool SlintFrontend::forwardNotificationToStream(const QString&, const QString&, const QString&, const QString&)
{
    notBuiltYet("forwardNotificationToStream");
    return false;
}

void SlintFrontend::leaveAppsWhenIdle()
{
    notBuiltYet("leaveAppsWhenIdle");
}
