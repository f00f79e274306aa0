/*
 * Fills the launcher's machine properties. initialize sets the values that need no SDL, then, in
 * immediate mode, lists the gamepads and runs probeVideoCapabilities at once. In deferred mode
 * completeInBackground does both later: the probe runs on m_videoTest under sdlAccessLock, and a
 * queued call applies its result on the object's thread before videoTestFinished. Display data is
 * kept in m_lists as value lists indexed through one entry per display, always rebuilt whole by
 * readDisplayModes. The destructor and refreshDisplays join the worker first, so their SDL calls
 * never overlap the worker's.
 */
#include "shell/systemproperties.h"

#include "shell/displayprovider.h"
#include "shell/sdlaccess.h"

#include <QLibraryInfo>
#include <QSysInfo>
#include <QVersionNumber>

#include <SDL.h>

namespace {

// Largest width or height accepted, both for a display's native mode and for a parsed decoder
// limit.
constexpr int kMaxNativeDimension = 8192;

// Only the exact value "0" means no desktop; an unset variable reads as an empty array, which
// differs from "0", so the result is then true.
bool desktopEnvironmentPresent()
{
    return qgetenv("HAS_DESKTOP_ENVIRONMENT") != "0";
}

}

// With empty services the test still starts SDL video and makes a test window, but no probe runs,
// so the decoder fields stay false.
SystemProperties::SystemProperties() : SystemProperties(Services()) {}

SystemProperties::SystemProperties(Services services, Completion completion)
    : m_services(std::move(services)), m_displays(std::make_unique<SdlDisplayProvider>())
{
    initialize(completion);
}

// m_useTestWindow false keeps probeVideoCapabilities from creating an SDL window; decoder support
// can then come only from probeDecoderSupportElsewhere.
SystemProperties::SystemProperties(Services services, std::unique_ptr<DisplayProvider> displays)
    : m_services(std::move(services)), m_displays(std::move(displays)), m_useTestWindow(false)
{
    initialize(Completion::Immediate);
}

// Joining here, before the members are destroyed, keeps the worker from reading m_displays or
// m_services after they are gone; destroying a joinable std::thread would call std::terminate.
SystemProperties::~SystemProperties()
{
    if (m_videoTest.joinable()) {
        m_videoTest.join();
    }
}

// Exact matches only: "arm64" comes back as "ARM64".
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

// For example 59 and 61 give 60, 29 gives 30, and 75 stays 75.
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

void SystemProperties::initialize(Completion completion)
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
    // Deferred stops here: unmappedGamepads stays empty and the decoder and display fields keep
    // their defaults until completeInBackground runs.
    if (completion == Completion::Deferred) {
        return;
    }
    unmappedGamepads = m_services.listUnmappedControllers ? m_services.listUnmappedControllers() : QString();
    applyVideoTest(probeVideoCapabilities());
}

// Later calls return at once. The gamepad list is read on the calling thread, and the change
// signal fires only when it differs from the current value, which deferred initialisation left
// empty.
void SystemProperties::completeInBackground()
{
    if (m_backgroundStarted) {
        return;
    }
    m_backgroundStarted = true;
    const QString unmapped = m_services.listUnmappedControllers ? m_services.listUnmappedControllers() : QString();
    if (unmapped != unmappedGamepads) {
        unmappedGamepads = unmapped;
        emit unmappedGamepadsChanged();
    }
    // The worker captures `this`, which the destructor's join keeps valid. The result is copied
    // into the queued lambda, so only the object's thread writes the properties, m_videoTestDone
    // and the signal.
    m_videoTest = std::thread([this] {
        VideoTestResult result;
        {
            // The lock spans the whole probe, SDL's video start and stop included.
            const std::lock_guard<std::mutex> sdl(sdlAccessLock());
            result = probeVideoCapabilities();
        }
        // With `this` as context and a queued connection, the lambda runs later on the thread the
        // object lives on.
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                applyVideoTest(result);
                m_videoTestDone = true;
                emit videoTestFinished();
            },
            Qt::QueuedConnection);
        // SDL keeps per-thread data (its error text) for threads it did not
        // start; it goes with this thread.
        SDL_TLSCleanup();
    });
}

// Video that will not start gives a default result: no display lists and no decoder support. A
// probe run elsewhere takes precedence over the local window; with neither, decoder support stays
// default. Either probe runs while video is up, before quitVideo.
SystemProperties::VideoTestResult SystemProperties::probeVideoCapabilities() const
{
    VideoTestResult result;
    if (!m_displays->initVideo()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s",
                     qUtf8Printable(m_displays->lastError()));
        return result;
    }

    result.displays = readDisplayModes();

    if (m_services.probeDecoderSupportElsewhere) {
        result.decoder = m_services.probeDecoderSupportElsewhere();
    } else if (m_useTestWindow) {
        result.decoder = probeOnTestWindow(m_services.probeDecoderSupport, m_services.extraWindowFlags);
    }

    m_displays->quitVideo();
    return result;
}

SystemProperties::DecoderSupport
SystemProperties::probeOnTestWindow(const std::function<DecoderSupport(void* sdlWindow)>& probe,
                                    quint32 extraWindowFlags)
{
    DecoderSupport support;
    // A hidden window at 0,0; when the platform flags make creation fail, it is tried once more
    // without them.
    SDL_Window* window = SDL_CreateWindow("", 0, 0, 1280, 720, SDL_WINDOW_HIDDEN | extraWindowFlags);
    if (window == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to create test window with platform flags: %s",
                    SDL_GetError());
        window = SDL_CreateWindow("", 0, 0, 1280, 720, SDL_WINDOW_HIDDEN);
    }
    // Both attempts failed: default support, with nothing to destroy.
    if (window == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create window for hardware decode test: %s",
                     SDL_GetError());
        return support;
    }
    // An empty probe still makes and destroys the window but reports no support.
    if (probe) {
        support = probe(window);
    }
    SDL_DestroyWindow(window);
    return support;
}

// Booleans are written as 0 or 1; default support, whose QSize is -1 by -1, gives "decoders
// hardware=0 full-screen=0 hdr=0 maximum=-1x-1" and a line feed.
QByteArray SystemProperties::formatDecoderSupport(const DecoderSupport& support)
{
    return "decoders hardware=" + QByteArray::number(int(support.hardwareAcceleration)) +
           " full-screen=" + QByteArray::number(int(support.rendererNeedsFullScreen)) +
           " hdr=" + QByteArray::number(int(support.hdr)) +
           " maximum=" + QByteArray::number(support.maximumResolution.width()) + 'x' +
           QByteArray::number(support.maximumResolution.height()) + '\n';
}

std::optional<SystemProperties::DecoderSupport> SystemProperties::parseDecoderSupport(const QByteArray& output)
{
    QByteArray line;
    // The last matching line wins; with none, `line` stays empty, splits into one field and fails
    // the count test below.
    for (const QByteArray& candidate : output.split('\n')) {
        if (candidate.startsWith("decoders ")) {
            line = candidate;
        }
    }
    // Exactly five fields are needed: the "decoders" word, three flags and the maximum; a doubled
    // space makes an empty field and fails the count.
    const QList<QByteArray> fields = line.trimmed().split(' ');
    if (fields.size() != 5) {
        return std::nullopt;
    }
    // Accepts only exactly name=0 or name=1; "hdr=2" or "hdr=true" make the whole parse fail.
    const auto flag = [](const QByteArray& field, const QByteArray& name, bool* value) {
        if (field == name + "=0" || field == name + "=1") {
            *value = field.endsWith('1');
            return true;
        }
        return false;
    };
    DecoderSupport support;
    if (!flag(fields[1], "hardware", &support.hardwareAcceleration) ||
        !flag(fields[2], "full-screen", &support.rendererNeedsFullScreen) || !flag(fields[3], "hdr", &support.hdr) ||
        !fields[4].startsWith("maximum=")) {
        return std::nullopt;
    }
    // sizeof counts the terminating zero, so subtracting 1 skips the 8 characters of "maximum=".
    const QList<QByteArray> size = fields[4].mid(int(sizeof("maximum=")) - 1).split('x');
    bool widthOk = false;
    bool heightOk = false;
    // Anything but exactly one 'x' leaves both ok flags false, so the check below rejects it.
    const int width = size.size() == 2 ? size[0].toInt(&widthOk) : 0;
    const int height = size.size() == 2 ? size[1].toInt(&heightOk) : 0;
    // -1 x -1: no decoder gave a limit (an invalid size).
    if (!widthOk || !heightOk || width < -1 || height < -1 || width > kMaxNativeDimension ||
        height > kMaxNativeDimension) {
        return std::nullopt;
    }
    support.maximumResolution = QSize(width, height);
    return support;
}

// The decoder fields are always overwritten; the display lists are replaced only when the test
// could read them, otherwise the previous lists stay.
void SystemProperties::applyVideoTest(const VideoTestResult& result)
{
    hasHardwareAcceleration = result.decoder.hardwareAcceleration;
    rendererAlwaysFullScreen = result.decoder.rendererNeedsFullScreen;
    supportsHdr = result.decoder.hdr;
    maximumResolution = result.decoder.maximumResolution;
    if (result.displays) {
        m_lists = *result.displays;
    }
}

void SystemProperties::refreshDisplays()
{
    // The lists are the test's until it ends.
    if (m_videoTest.joinable()) {
        m_videoTest.join();
    }
    enumerateDisplayModes();
}

// When SDL video will not start the old lists are kept.
void SystemProperties::enumerateDisplayModes()
{
    if (std::optional<DisplayLists> lists = readDisplayModes()) {
        m_lists = std::move(*lists);
    }
}

// Each display gets one entry, an unreadable one included, so entry indices match display indices.
// Example: 1920x1080, then an unreadable display, then 2560x1440 give entries {0,0}, {-1,-1},
// {1,1}.
std::optional<SystemProperties::DisplayLists> SystemProperties::readDisplayModes() const
{
    if (!m_displays->initVideo()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s",
                     qUtf8Printable(m_displays->lastError()));
        return std::nullopt;
    }

    // A rebuild starts all lists afresh, so they always describe one pass.
    DisplayLists lists;
    const int count = m_displays->displayCount();
    for (int display = 0; display < count; display++) {
        DisplayMode native;
        QRect usable;
        DisplayEntry entry;
        // An unreadable display gets neither a resolution nor a refresh-rate entry.
        if (!m_displays->nativeDisplayMode(display, &native, &usable)) {
            lists.entries.append(entry);
            continue;
        }
        // A display over the limit still gets a refresh-rate entry below, only its resolution
        // index stays -1.
        if (native.width > kMaxNativeDimension || native.height > kMaxNativeDimension) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Skipping resolution over 8K: %dx%d", native.width,
                        native.height);
        } else {
            entry.resolution = static_cast<int>(lists.nativeResolutions.size());
            lists.nativeResolutions.append(QRect(0, 0, native.width, native.height));
            // The usable area keeps only its size; its origin is dropped to 0,0, as for the native
            // rectangle.
            lists.safeAreaResolutions.append(QRect(0, 0, usable.width(), usable.height()));
        }

        // Starts from the desktop rate and takes the highest mode of the same size: a 60 Hz
        // desktop with a 144 Hz mode at that size records 144.
        int rate = native.refreshRate;
        for (const DisplayMode& mode : m_displays->displayModes(display)) {
            if (mode.width == native.width && mode.height == native.height && mode.refreshRate > rate) {
                rate = mode.refreshRate;
            }
        }
        entry.refreshRate = static_cast<int>(lists.refreshRates.size());
        lists.refreshRates.append(roundRefreshRate(rate));
        lists.entries.append(entry);
    }

    // Reached only after a successful initVideo, so start and stop stay balanced.
    m_displays->quitVideo();
    return lists;
}

// Out of range or without a resolution entry gives an empty QRect.
QRect SystemProperties::getNativeResolution(int displayIndex) const
{
    if (displayIndex < 0 || displayIndex >= m_lists.entries.size() || m_lists.entries[displayIndex].resolution < 0) {
        return QRect();
    }
    return m_lists.nativeResolutions[m_lists.entries[displayIndex].resolution];
}

QRect SystemProperties::getSafeAreaResolution(int displayIndex) const
{
    if (displayIndex < 0 || displayIndex >= m_lists.entries.size() || m_lists.entries[displayIndex].resolution < 0) {
        return QRect();
    }
    return m_lists.safeAreaResolutions[m_lists.entries[displayIndex].resolution];
}

// 0 stands for no refresh-rate entry.
int SystemProperties::getRefreshRate(int displayIndex) const
{
    if (displayIndex < 0 || displayIndex >= m_lists.entries.size() || m_lists.entries[displayIndex].refreshRate < 0) {
        return 0;
    }
    return m_lists.refreshRates[m_lists.entries[displayIndex].refreshRate];
}
