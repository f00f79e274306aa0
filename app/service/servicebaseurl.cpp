#include "service/servicebaseurl.h"

#include <QHostAddress>
#include <QUrl>

QString acceptedServiceBaseUrl(const QString& configured, bool allowPlainLoopback)
{
    const QUrl url(configured.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment() || !(url.path().isEmpty() || url.path() == QLatin1String("/"))) {
        return QString();
    }
    if (url.scheme() == QLatin1String("http")) {
        // The bearer token would travel in clear: only to this machine, and
        // only when a test asks for it.
        const QHostAddress address(url.host());
        if (!allowPlainLoopback || address.isNull() || !address.isLoopback()) {
            return QString();
        }
    }
    else if (url.scheme() != QLatin1String("https")) {
        return QString();
    }
    return url.toString(QUrl::RemovePath);
}
