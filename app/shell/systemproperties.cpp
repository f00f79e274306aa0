#include "shell/systemproperties.h"

#include "shell/displayprovider.h"

#include <QLibraryInfo>
#include <QSysInfo>
#include <QVersionNumber>

#include <SDL.h>

namespace {

constexpr int kMaxNativeDimension = 8192;

bool desktopEnvironmentPresent()
{
    return qgetenv("HAS_DESKTOP_ENVIRONMENT") != "0";
}

}

SystemProperties::SystemProperties() : SystemProperties(Services()) {}

SystemProperties::SystemProperties(Services services)
    : m_services(std::move(services)), m_displays(std::make_unique<SdlDisplayProvider>())
{
    initialize();
}

SystemProperties::SystemProperties(Services services, std::unique_ptr<DisplayProvider> displays)
    : m_services(std::move(services)), m_displays(std::move(displays)), m_useTestWindow(false)
{
    initialize();
}

SystemProperties::~SystemProperties() = default;

QString SystemProperties::friendlyArchName(const QString& nativeArch)
{
    if (nativeArch == QLatin1String("i386")) {
        return QStringLiteral("x86");
    }
    if (nativeArch == QLatin1String("x86_64")) {
        return QStringLiteral("x64");
    }
    return nativeArch.toUpper();
}

int SystemProperties::roundRefreshRate(int hz)
{
    if (hz >= 58 && hz <= 62) {
        return 60;
    }
    if (hz >= 28 && hz <= 32) {
        return 30;
    }
    return hz;
}

void SystemProperties::initialize()
{
    versionString = QStringLiteral("6.5.27");
    hasDesktopEnvironment = desktopEnvironmentPresent();
    isRunningWayland = false;
    isRunningXWayland = false;
    usesMaterial3Theme = QLibraryInfo::version() >= QVersionNumber(6, 5, 0);

    // The machine's own architecture: this platform has no query beside the
    // current CPU architecture, so that name stands for it.
    const QString nativeArch = QSysInfo::currentCpuArchitecture();
    isWow64 = QSysInfo::buildCpuArchitecture() != nativeArch;
    friendlyNativeArchName = friendlyArchName(nativeArch);

    hasBrowser = hasDesktopEnvironment;
    hasDiscordIntegration = true;
    unmappedGamepads = m_services.listUnmappedControllers ? m_services.listUnmappedControllers() : QString();

    probeVideoCapabilities();
}

void SystemProperties::probeVideoCapabilities()
{
    hasHardwareAcceleration = false;
    if (!m_displays->initVideo()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s",
                     qUtf8Printable(m_displays->lastError()));
        return;
    }

    enumerateDisplayModes();

    if (m_useTestWindow) {
        SDL_Window* window = SDL_CreateWindow("", 0, 0, 1280, 720, SDL_WINDOW_HIDDEN | m_services.extraWindowFlags);
        if (window == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to create test window with platform flags: %s",
                        SDL_GetError());
            window = SDL_CreateWindow("", 0, 0, 1280, 720, SDL_WINDOW_HIDDEN);
        }
        if (window != nullptr) {
            if (m_services.probeDecoderSupport) {
                const DecoderSupport support = m_services.probeDecoderSupport(window);
                hasHardwareAcceleration = support.hardwareAcceleration;
                rendererAlwaysFullScreen = support.rendererNeedsFullScreen;
                supportsHdr = support.hdr;
                maximumResolution = support.maximumResolution;
            }
            SDL_DestroyWindow(window);
        } else {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create window for hardware decode test: %s",
                         SDL_GetError());
        }
    }

    m_displays->quitVideo();
}

void SystemProperties::refreshDisplays()
{
    enumerateDisplayModes();
}

void SystemProperties::enumerateDisplayModes()
{
    if (!m_displays->initVideo()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s",
                     qUtf8Printable(m_displays->lastError()));
        return;
    }

    // A rebuild starts all lists afresh, so they always describe one pass.
    m_nativeResolutions.clear();
    m_safeAreaResolutions.clear();
    m_refreshRates.clear();
    m_displayEntries.clear();

    const int count = m_displays->displayCount();
    for (int display = 0; display < count; display++) {
        DisplayMode native;
        QRect usable;
        DisplayEntry entry;
        if (!m_displays->nativeDisplayMode(display, &native, &usable)) {
            m_displayEntries.append(entry);
            continue;
        }
        if (native.width > kMaxNativeDimension || native.height > kMaxNativeDimension) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Skipping resolution over 8K: %dx%d", native.width,
                        native.height);
        } else {
            entry.resolution = static_cast<int>(m_nativeResolutions.size());
            m_nativeResolutions.append(QRect(0, 0, native.width, native.height));
            m_safeAreaResolutions.append(QRect(0, 0, usable.width(), usable.height()));
        }

        int rate = native.refreshRate;
        for (const DisplayMode& mode : m_displays->displayModes(display)) {
            if (mode.width == native.width && mode.height == native.height && mode.refreshRate > rate) {
                rate = mode.refreshRate;
            }
        }
        entry.refreshRate = static_cast<int>(m_refreshRates.size());
        m_refreshRates.append(roundRefreshRate(rate));
        m_displayEntries.append(entry);
    }

    m_displays->quitVideo();
}

QRect SystemProperties::getNativeResolution(int displayIndex) const
{
    if (displayIndex < 0 || displayIndex >= m_displayEntries.size() || m_displayEntries[displayIndex].resolution < 0) {
        return QRect();
    }
    return m_nativeResolutions[m_displayEntries[displayIndex].resolution];
}

QRect SystemProperties::getSafeAreaResolution(int displayIndex) const
{
    if (displayIndex < 0 || displayIndex >= m_displayEntries.size() || m_displayEntries[displayIndex].resolution < 0) {
        return QRect();
    }
    return m_safeAreaResolutions[m_displayEntries[displayIndex].resolution];
}

int SystemProperties::getRefreshRate(int displayIndex) const
{
    if (displayIndex < 0 || displayIndex >= m_displayEntries.size() || m_displayEntries[displayIndex].refreshRate < 0) {
        return 0;
    }
    return m_refreshRates[m_displayEntries[displayIndex].refreshRate];
}
