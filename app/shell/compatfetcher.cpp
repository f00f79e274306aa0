#include "shell/compatfetcher.h"

#include <QDebug>
#include <QSettings>
#include <QStringList>

namespace {

constexpr char kLatestSupportedVersion[] = "latestsupportedversion-v1";

}

bool CompatFetcher::hostVersionAllowed(const QString& hostVersion)
{
    if (hostVersion.trimmed().isEmpty()) {
        return true;
    }

    const QString latest = QSettings().value(QLatin1String(kLatestSupportedVersion)).toString();
    if (latest.isEmpty()) {
        return true;
    }

    const QStringList hostParts = hostVersion.split(u'.');
    const QStringList latestParts = latest.split(u'.');
    if (hostParts.size() < 2) {
        qWarning().noquote() << "Failed to parse GFE version:" << hostVersion;
        return true;
    }
    if (latestParts.size() < 2) {
        qWarning().noquote() << "Failed to parse latest supported version:" << latest;
        return true;
    }

    const qsizetype count = qMax(hostParts.size(), latestParts.size());
    for (qsizetype i = 0; i < count; i++) {
        bool ok = true;
        const int hostPart = i < hostParts.size() ? hostParts[i].toInt(&ok) : 0;
        if (!ok || hostPart < 0) {
            qWarning().noquote() << "Failed to parse GFE version:" << hostVersion;
            return true;
        }
        const int latestPart = i < latestParts.size() ? latestParts[i].toInt(&ok) : 0;
        if (!ok || latestPart < 0) {
            qWarning().noquote() << "Failed to parse latest supported version:" << latest;
            return true;
        }
        if (hostPart > latestPart) {
            qWarning().noquote() << "GFE version" << hostVersion << "is not supported by this version of Tidewater";
            return false;
        }
        if (hostPart < latestPart) {
            return true;
        }
    }
    return true;
}
