/*
 * Judges failed pinned requests for what they say about pairing. refusesThisClient trusts a typed
 * refusal on a host's answer. For a bare 401, or a connection that was closed or failed with an
 * unknown error, it asks the NvHTTP whether the host refuses the client certificate.
 * hostForgotClient combines an unpinned pair-status read with one more pinned read, which must
 * fail that same way. showsAnotherCertificate only inspects the exception.
 */
#include "backend/hostrefusals.h"

#include <QNetworkReply>

namespace HostRefusals {

bool refusesThisClient(const HostRequestException& e, NvHTTP& http)
{
    if (const auto* answer = dynamic_cast<const GfeHttpResponseException*>(&e)) {
        switch (answer->refusal()) {
        case HostRefusal::ClientCertificate:
            return true;
        case HostRefusal::NotThePinnedHost:
            return false;
        case HostRefusal::None:
            break;
        }
        return answer->getStatusCode() == 401 && http.refusesClientCertificate();
    }
    const auto* failure = dynamic_cast<const QtNetworkReplyException*>(&e);
    return failure != nullptr &&
           (failure->getError() == QNetworkReply::RemoteHostClosedError ||
            failure->getError() == QNetworkReply::UnknownNetworkError) &&
           http.refusesClientCertificate();
}

bool hostForgotClient(NvHTTP& pinned)
{
    try {
        NvHTTP http(pinned.address(), 0, QSslCertificate());
        http.setCancel(pinned.cancel());
        const QString info = http.queryServerInfo(RequestLogging::Errors);
        // Any pair status text other than "1" goes on to the pinned check.
        if (NvHTTP::xmlElementText(info, QStringLiteral("PairStatus")) == QLatin1String("1")) {
            return false;
        }
    }
    catch (const std::exception&) {
        return false;
    }
    try {
        pinned.queryServerInfo(RequestLogging::Errors, false);
    }
    catch (const HostRequestException& e) {
        return refusesThisClient(e, pinned);
    }
    catch (const std::exception&) {
    }
    return false;
}

bool showsAnotherCertificate(const HostRequestException& e)
{
    const auto* answer = dynamic_cast<const GfeHttpResponseException*>(&e);
    return answer != nullptr && answer->refusal() == HostRefusal::NotThePinnedHost;
}

}
