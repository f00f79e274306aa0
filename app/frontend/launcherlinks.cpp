/*
 * Builds the launcher's web addresses from settings and falls back to built-in defaults.
 * Documentation paths are joined under a site root with exactly one slash between them.
 */
#include "frontend/launcherlinks.h"

#include <QSettings>

namespace {

QString endpoint(const char* key, const char* fallback)
{
    const QString value = QSettings().value(QLatin1String(key)).toString().trimmed();
    // A setting that is missing, or holds only whitespace, falls back to the default. A set value
    // is trimmed.
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

QString below(const QString& base, const QString& path)
{
    QString joined = base;
    // Every trailing slash is removed, so a base "x//" joined with "/p" gives "x/p".
    while (joined.endsWith(QLatin1Char('/'))) {
        joined.chop(1);
    }
    return joined + path;
}

}

namespace LauncherLinks {

QString serviceHomePage()
{
    return endpoint("endpoints/serviceHomePage", "https://kivo.gg");
}

QString helpPage()
{
    return below(endpoint("endpoints/documentationSite", "https://docs.kivo.gg"), QStringLiteral("/kivo/help"));
}

QString virtualUsbHelpPage()
{
    return below(endpoint("endpoints/documentationSite", "https://docs.kivo.gg"),
                 QStringLiteral("/kivo/virtual-usb"));
}

QString wikiPage(const QString& page)
{
    return below(endpoint("endpoints/documentationWiki", "https://docs.kivo.gg/wiki"), QLatin1Char('/') + page);
}

}
