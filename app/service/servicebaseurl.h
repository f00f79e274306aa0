#pragma once

#include <QString>

// Checks a configured base URL of the rental service. Accepted are an HTTPS
// origin (scheme, host and an optional port, nothing else but a lone trailing
// slash) and, only when `allowPlainLoopback` is set, a plain-HTTP origin on a
// literal loopback address. Returns the origin without a trailing slash, or an
// empty text when the URL is refused.
QString acceptedServiceBaseUrl(const QString& configured, bool allowPlainLoopback);
