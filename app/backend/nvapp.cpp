/*
 * Reads an app's fields from the current QSettings position, writes them back under the same keys,
 * and compares two apps field by field.
 */
#include "backend/nvapp.h"

#include <QSettings>

namespace {

// The reading constructor and serialize share these keys, so renaming one leaves values already
// stored under the old name unread.
constexpr char kName[] = "name";
constexpr char kId[] = "id";
constexpr char kHdr[] = "hdr";
constexpr char kAppCollector[] = "appcollector";
constexpr char kHidden[] = "hidden";
constexpr char kDirectLaunch[] = "directlaunch";

}

// A missing key reads as an invalid QVariant, so that field becomes 0, empty or false.
NvApp::NvApp(QSettings& settings)
    : id(settings.value(QLatin1String(kId)).toInt()), name(settings.value(QLatin1String(kName)).toString()),
      isHdrSupported(settings.value(QLatin1String(kHdr)).toBool()),
      isAppCollectorGame(settings.value(QLatin1String(kAppCollector)).toBool()),
      hidden(settings.value(QLatin1String(kHidden)).toBool()),
      directLaunch(settings.value(QLatin1String(kDirectLaunch)).toBool())
{
}

void NvApp::serialize(QSettings& settings) const
{
    settings.setValue(QLatin1String(kName), name);
    settings.setValue(QLatin1String(kId), id);
    settings.setValue(QLatin1String(kHdr), isHdrSupported);
    settings.setValue(QLatin1String(kAppCollector), isAppCollectorGame);
    settings.setValue(QLatin1String(kHidden), hidden);
    settings.setValue(QLatin1String(kDirectLaunch), directLaunch);
}

bool NvApp::operator==(const NvApp& other) const
{
    return id == other.id && name == other.name && isHdrSupported == other.isHdrSupported
           && isAppCollectorGame == other.isAppCollectorGame && hidden == other.hidden
           && directLaunch == other.directLaunch;
}
