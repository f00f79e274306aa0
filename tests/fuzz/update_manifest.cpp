// The update manifest as the rental service sends it: matched against a fixed
// system, and the matching entry's version compared with ours.

#include "shell/autoupdatechecker.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return true;
    }();
    (void)quiet;

    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const AutoUpdateChecker::SystemInfo system {QStringLiteral("debian"), QStringLiteral("x86_64"),
                                                QStringLiteral("6.1.0-18-amd64")};
    AutoUpdateChecker::ManifestEntry match;
    if (AutoUpdateChecker::findManifestMatch(body, system, &match)) {
        AutoUpdateChecker::compareVersions(AutoUpdateChecker::parseVersion(QStringLiteral("6.5.27")),
                                           AutoUpdateChecker::parseVersion(match.version));
    }
    return 0;
}
