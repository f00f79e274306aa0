#pragma once

#include <QString>

// Host software compatibility. The newest supported host version is kept in
// the settings store under "latestsupportedversion-v1".
class CompatFetcher {
public:
    // False only when `hostVersion` is newer than the stored latest supported
    // version. Unreadable versions, and a store without a version, allow the
    // host. Reads the settings store; callable from any thread.
    static bool hostVersionAllowed(const QString& hostVersion);
};
