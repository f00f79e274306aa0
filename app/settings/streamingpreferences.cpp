/*
 * Holds the streaming settings, persisted through QSettings, behind a process-wide instance that
 * get() creates and loads once. reload reads every key with a default, and save normalizes fps and
 * bitrate, then writes them back. Fps and bitrate live under a percent-encoded group while an
 * account is set, and under global keys otherwise, so setLineageClassicAccount rereads only those
 * two. Bitrates come from a pixel-count table interpolated and scaled by frame rate, and only a
 * few fps and bitrate values are kept. retranslate replaces three installed translators at once.
 */
#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QReadWriteLock>
#include <QSettings>
#include <QTranslator>
#include <QUrl>

#include <cmath>

namespace {

// Guards only the instance pointer, not the preference fields themselves.
QReadWriteLock preferencesLock;
StreamingPreferences* instance = nullptr;

// Settings keys.
constexpr char kVersion[] = "defaultver";
constexpr char kWidth[] = "width";
constexpr char kHeight[] = "height";
constexpr char kFps[] = "fps";
constexpr char kBitrate[] = "bitrate";
constexpr char kUnlockBitrate[] = "unlockbitrate";
constexpr char kVsync[] = "vsync";
constexpr char kGameOpts[] = "gameopts";
constexpr char kHostAudio[] = "hostaudio";
constexpr char kMultiController[] = "multicontroller";
constexpr char kMdns[] = "mdns";
constexpr char kQuitAppAfter[] = "quitAppAfter";
constexpr char kMouseAcceleration[] = "mouseacceleration";
constexpr char kAbsTouchMode[] = "abstouchmode";
constexpr char kFramePacing[] = "framepacing";
constexpr char kConnWarnings[] = "connwarnings";
constexpr char kRichPresence[] = "richpresence";
constexpr char kGamepadMouse[] = "gamepadmouse";
constexpr char kDetectNetBlocking[] = "detectnetblocking";
constexpr char kShowPerfOverlay[] = "showperfoverlay";
constexpr char kPacketSize[] = "packetsize";
constexpr char kSwapMouseButtons[] = "swapmousebuttons";
constexpr char kMuteOnFocusLoss[] = "muteonfocusloss";
constexpr char kBackgroundGamepad[] = "backgroundgamepad";
constexpr char kReverseScroll[] = "reversescroll";
constexpr char kSwapFaceButtons[] = "swapfacebuttons";
constexpr char kKeepAwake[] = "keepawake";
constexpr char kHdr[] = "hdr";
constexpr char kYuv444[] = "yuv444";
constexpr char kCaptureSysKeys[] = "capturesyskeys";
constexpr char kAudioConfig[] = "audiocfg";
constexpr char kVideoConfig[] = "videocfg";
constexpr char kVideoDecoder[] = "videodec";
constexpr char kWindowMode[] = "windowmode";
constexpr char kFullScreen[] = "fullscreen";
constexpr char kUiDisplayMode[] = "uidisplaymode";
constexpr char kStartWindowed[] = "startwindowed";
constexpr char kLanguage[] = "language";
constexpr char kForceUsbIpInput[] = "forceusbipinput";
constexpr char kEnableVirtualUsb[] = "enablevirtualusb";
constexpr char kAlwaysOnTop[] = "alwaysontop";

// Written on every save; reload reads the key but does not act on it.
constexpr int kCurrentVersion = 3;
constexpr int kGlobalDefaultFps = 60;
constexpr int kGlobalDefaultBitrate = 5000;
constexpr int kProfileDefaultFps = 30;

// Pixel count of a frame and its bitrate in Mbps at 30 fps, ascending.
struct BitrateRow {
    qint64 pixels;
    int mbps;
};
// Rows must stay in ascending pixel order, because getDefaultBitrate walks them upward and
// interpolates between neighbours.
constexpr BitrateRow kBitrateTable[] = {
    {230400, 1},  // 640x360
    {409920, 2},  // 854x480
    {921600, 4},  // 1280x720
    {2073600, 8}, // 1920x1080
    {3686400, 16}, // 2560x1440
    {8294400, 32}, // 3840x2160
};

bool isPresetBitrate(int fps, int bitrateKbps)
{
    // Besides 5000 at any frame rate, 10000 and 15000 count as presets only at 60 fps.
    return bitrateKbps == 5000 || (fps == 60 && (bitrateKbps == 10000 || bitrateKbps == 15000));
}

template <typename Enum>
Enum readEnum(const QSettings& settings, const char* key, Enum fallback)
{
    // Enums are stored as plain ints, so the fallback is converted to int for the default and the
    // stored int is cast back.
    return static_cast<Enum>(settings.value(key, int(fallback)).toInt());
}

}

StreamingPreferences::StreamingPreferences(QObject* parent) : QObject(parent) {}

StreamingPreferences::~StreamingPreferences() = default;

StreamingPreferences* StreamingPreferences::get()
{
    {
        // The fast path takes only a shared lock once the instance exists.
        QReadLocker readLocker(&preferencesLock);
        if (instance != nullptr) {
            return instance;
        }
    }
    QWriteLocker writeLocker(&preferencesLock);
    // Checked again under the write lock, because another thread may have created the instance
    // between the two locks.
    if (instance == nullptr) {
        auto* created = new StreamingPreferences();
        // Loaded before publishing, so no caller ever sees an instance with unread settings. The
        // instance has no parent and is never deleted here.
        created->reload();
        instance = created;
    }
    return instance;
}

QString StreamingPreferences::profileGroup(const QString& account)
{
    // Every byte but the unreserved URL characters is escaped, so a slash in a
    // name never opens a sub-group.
    return QStringLiteral("lineageClassic/") + QString::fromLatin1(QUrl::toPercentEncoding(account))
           + QStringLiteral("/");
}

void StreamingPreferences::reload()
{
    QSettings settings;

    settings.value(kVersion, 0).toInt(); // read for compatibility; no effect
    width = settings.value(kWidth, 1920).toInt();
    height = settings.value(kHeight, 1080).toInt();
    // Width and height must be read first, because an account profile's bitrate default is
    // computed from them and the fps.
    loadFpsAndBitrate(settings);

    unlockBitrate = settings.value(kUnlockBitrate, false).toBool();
    enableVsync = settings.value(kVsync, true).toBool();
    gameOptimizations = settings.value(kGameOpts, true).toBool();
    playAudioOnHost = settings.value(kHostAudio, false).toBool();
    multiController = settings.value(kMultiController, true).toBool();
    enableMdns = settings.value(kMdns, true).toBool();
    quitAppAfter = settings.value(kQuitAppAfter, false).toBool();
    absoluteMouseMode = settings.value(kMouseAcceleration, true).toBool();
    absoluteTouchMode = settings.value(kAbsTouchMode, true).toBool();
    framePacing = settings.value(kFramePacing, false).toBool();
    connectionWarnings = settings.value(kConnWarnings, true).toBool();
    richPresence = settings.value(kRichPresence, true).toBool();
    gamepadMouse = settings.value(kGamepadMouse, true).toBool();
    detectNetworkBlocking = settings.value(kDetectNetBlocking, true).toBool();
    showPerformanceOverlay = settings.value(kShowPerfOverlay, false).toBool();
    packetSize = settings.value(kPacketSize, 0).toInt();
    swapMouseButtons = settings.value(kSwapMouseButtons, false).toBool();
    muteOnFocusLoss = settings.value(kMuteOnFocusLoss, true).toBool();
    backgroundGamepad = settings.value(kBackgroundGamepad, false).toBool();
    reverseScrollDirection = settings.value(kReverseScroll, false).toBool();
    swapFaceButtons = settings.value(kSwapFaceButtons, false).toBool();
    keepAwake = settings.value(kKeepAwake, true).toBool();
    enableHdr = settings.value(kHdr, false).toBool();
    captureSysKeysMode = readEnum(settings, kCaptureSysKeys, CSK_OFF);
    audioConfig = readEnum(settings, kAudioConfig, AC_STEREO);
    videoCodecConfig = readEnum(settings, kVideoConfig, VCC_AUTO);
    videoDecoderSelection = readEnum(settings, kVideoDecoder, VDS_AUTO);

    recommendedFullScreenMode = WM_WINDOWED;
    windowMode = readEnum(settings, kWindowMode,
                         settings.value(kFullScreen, true).toBool() ? recommendedFullScreenMode : WM_WINDOWED);
    uiDisplayMode = readEnum(settings, kUiDisplayMode,
                             settings.value(kStartWindowed, true).toBool() ? UI_WINDOWED : UI_MAXIMIZED);
    language = readEnum(settings, kLanguage, LANG_AUTO);
    forceUsbIpInput = settings.value(kForceUsbIpInput, false).toBool();
    strictVirtualUsb = settings.value(kEnableVirtualUsb, false).toBool();
    alwaysOnTop = settings.value(kAlwaysOnTop, false).toBool();

    // A stored codec value from the deprecated HEVC-HDR choice becomes automatic codec selection
    // with HDR switched on.
    if (videoCodecConfig == VCC_FORCE_HEVC_HDR_DEPRECATED) {
        videoCodecConfig = VCC_AUTO;
        enableHdr = true;
    }
}

void StreamingPreferences::saveAbsoluteMouseMode(bool absolute)
{
    absoluteMouseMode = absolute;
    QSettings settings;
    settings.setValue(kMouseAcceleration, absoluteMouseMode);
}

void StreamingPreferences::save()
{
    // Normalizing first keeps unsupported fps or bitrate values from being written.
    normalizeFpsAndBitrate();

    QSettings settings;
    settings.setValue(kWidth, width);
    settings.setValue(kHeight, height);
    // An empty account writes the global "fps" and "bitrate" keys, while any other account writes
    // inside its own group.
    const QString prefix = lineageClassicAccount.isEmpty() ? QString() : profileGroup(lineageClassicAccount);
    settings.setValue(prefix + kFps, fps);
    settings.setValue(prefix + kBitrate, bitrateKbps);
    settings.setValue(kUnlockBitrate, unlockBitrate);
    settings.setValue(kVsync, enableVsync);
    settings.setValue(kGameOpts, gameOptimizations);
    settings.setValue(kHostAudio, playAudioOnHost);
    settings.setValue(kMultiController, multiController);
    settings.setValue(kMdns, enableMdns);
    settings.setValue(kQuitAppAfter, quitAppAfter);
    settings.setValue(kMouseAcceleration, absoluteMouseMode);
    settings.setValue(kAbsTouchMode, absoluteTouchMode);
    settings.setValue(kFramePacing, framePacing);
    settings.setValue(kConnWarnings, connectionWarnings);
    settings.setValue(kRichPresence, richPresence);
    settings.setValue(kGamepadMouse, gamepadMouse);
    settings.setValue(kPacketSize, packetSize);
    settings.setValue(kDetectNetBlocking, detectNetworkBlocking);
    settings.setValue(kShowPerfOverlay, showPerformanceOverlay);
    settings.setValue(kAudioConfig, int(audioConfig));
    settings.setValue(kHdr, enableHdr);
    settings.setValue(kYuv444, enableYUV444);
    settings.setValue(kVideoConfig, int(videoCodecConfig));
    settings.setValue(kVideoDecoder, int(videoDecoderSelection));
    settings.setValue(kWindowMode, int(windowMode));
    settings.setValue(kUiDisplayMode, int(uiDisplayMode));
    settings.setValue(kLanguage, int(language));
    settings.setValue(kVersion, kCurrentVersion);
    settings.setValue(kSwapMouseButtons, swapMouseButtons);
    settings.setValue(kMuteOnFocusLoss, muteOnFocusLoss);
    settings.setValue(kBackgroundGamepad, backgroundGamepad);
    settings.setValue(kReverseScroll, reverseScrollDirection);
    settings.setValue(kSwapFaceButtons, swapFaceButtons);
    settings.setValue(kCaptureSysKeys, int(captureSysKeysMode));
    settings.setValue(kKeepAwake, keepAwake);
    settings.setValue(kForceUsbIpInput, forceUsbIpInput);
    settings.setValue(kEnableVirtualUsb, strictVirtualUsb);
    settings.setValue(kAlwaysOnTop, alwaysOnTop);
}

void StreamingPreferences::setLineageClassicAccount(const QString& account)
{
    // Selecting the same account again rereads nothing, so unsaved fps or bitrate edits survive.
    if (account == lineageClassicAccount) {
        return;
    }
    lineageClassicAccount = account;
    QSettings settings;
    // Only fps and bitrate depend on the account, and width and height stay as they are.
    loadFpsAndBitrate(settings);
}

void StreamingPreferences::loadFpsAndBitrate(const QSettings& settings)
{
    if (lineageClassicAccount.isEmpty()) {
        fps = settings.value(kFps, kGlobalDefaultFps).toInt();
        bitrateKbps = settings.value(kBitrate, kGlobalDefaultBitrate).toInt();
    } else {
        // An account's profile defaults to 30 fps at the automatic bitrate.
        const QString group = profileGroup(lineageClassicAccount);
        fps = settings.value(group + kFps, kProfileDefaultFps).toInt();
        // The profile's bitrate default depends on the fps just read, e.g. 1920x1080 at the
        // default 30 fps gives 8000.
        bitrateKbps = settings.value(group + kBitrate, getAutomaticBitrate(width, height, fps)).toInt();
    }
    normalizeFpsAndBitrate();
}

bool StreamingPreferences::retranslate()
{
    // The language is fixed to Korean here, whatever the stored language value says.
    const QString code = QStringLiteral("ko");

    // Each old translator is removed and deleted before its replacement loads, so after a failed
    // load its pointer stays null and nothing stale remains installed.
    if (m_launcherTranslator != nullptr) {
        QCoreApplication::removeTranslator(m_launcherTranslator);
        delete m_launcherTranslator;
        m_launcherTranslator = nullptr;
    }
    auto* launcher = new QTranslator();
    if (launcher->load(QStringLiteral(":/languages/qml_") + code)) {
        qInfo().noquote() << "Successfully loaded translation for" << code;
        QCoreApplication::installTranslator(launcher);
        m_launcherTranslator = launcher;
    } else {
        qInfo().noquote() << "No translation available for" << code;
        delete launcher;
    }

    if (m_promptTranslator != nullptr) {
        QCoreApplication::removeTranslator(m_promptTranslator);
        delete m_promptTranslator;
        m_promptTranslator = nullptr;
    }
    auto* prompt = new QTranslator();
    if (prompt->load(QStringLiteral(":/languages/stream_recovery_") + code)) {
        QCoreApplication::installTranslator(prompt);
        m_promptTranslator = prompt;
    } else {
        delete prompt;
    }

    if (m_qtTranslator != nullptr) {
        QCoreApplication::removeTranslator(m_qtTranslator);
        delete m_qtTranslator;
        m_qtTranslator = nullptr;
    }
    auto* toolkit = new QTranslator();
    if (loadToolkitCatalogue(*toolkit, code)) {
        QCoreApplication::installTranslator(toolkit);
        m_qtTranslator = toolkit;
    } else {
        qInfo().noquote() << "No toolkit translation available for" << code;
        delete toolkit;
    }
    // Returns true even when none of the three catalogues loaded.
    return true;
}

bool StreamingPreferences::loadToolkitCatalogue(QTranslator& translator, const QString& code)
{
    const QString name = QStringLiteral("qtbase_") + code;
    const QString programDir = QCoreApplication::applicationDirPath();
    // Search order is the program directory, then its translations subfolder, then Qt's own
    // translations path; the first hit wins.
    for (const QString& dir : {programDir, programDir + QStringLiteral("/translations"),
                               QLibraryInfo::path(QLibraryInfo::TranslationsPath)}) {
        if (translator.load(name, dir)) {
            qInfo().noquote() << "Loaded" << name << "from" << dir;
            return true;
        }
    }
    return false;
}

int StreamingPreferences::getDefaultBitrate(int width, int height, int fps, bool yuv444)
{
    // Above 60 fps the bitrate grows with the square root of the frame rate.
    const float frameRateFactor = fps <= 60 ? float(fps) / 30.0f : std::sqrt(float(fps) / 60.0f) * 60.0f / 30.0f;

    const qint64 pixels = qint64(width) * qint64(height);
    constexpr size_t rows = sizeof(kBitrateTable) / sizeof(kBitrateTable[0]);
    float baseMbps;
    if (pixels <= kBitrateTable[0].pixels) {
        baseMbps = float(kBitrateTable[0].mbps);
    } else if (pixels >= kBitrateTable[rows - 1].pixels) {
        baseMbps = float(kBitrateTable[rows - 1].mbps);
    } else {
        size_t upper = 1;
        // Pixels here lie strictly between the first and last rows, so the loop always stops
        // within the table.
        while (kBitrateTable[upper].pixels < pixels) {
            upper++;
        }
        const BitrateRow& lo = kBitrateTable[upper - 1];
        const BitrateRow& hi = kBitrateTable[upper];
        baseMbps = float(pixels - lo.pixels) / float(hi.pixels - lo.pixels) * float(hi.mbps - lo.mbps) + float(lo.mbps);
    }
    if (yuv444) {
        baseMbps *= 2;
    }
    // Rounds to whole Mbps before converting to kbps, so every result is a multiple of 1000.
    return int(std::round(baseMbps * frameRateFactor)) * 1000;
}

int StreamingPreferences::getAutomaticBitrate(int width, int height, int fps)
{
    const int fullHd = getDefaultBitrate(1920, 1080, fps, false);
    if (width > 0 && height > 0) {
        // Caps the bitrate at the 1080p value: 3840x2160 at 60 fps would give 64000, but returns
        // 16000.
        return qMin(fullHd, getDefaultBitrate(width, height, fps, false));
    }
    // Zero or negative dimensions fall back to the 1080p bitrate.
    return fullHd;
}

bool StreamingPreferences::isSupportedBitrate(int width, int height, int fps, int bitrateKbps)
{
    // A bitrate is accepted when it is a preset, this resolution's automatic value, or the 1080p
    // default at this fps.
    return isPresetBitrate(fps, bitrateKbps) || bitrateKbps == getAutomaticBitrate(width, height, fps)
           || bitrateKbps == getDefaultBitrate(1920, 1080, fps, false);
}

bool StreamingPreferences::isSupportedFps(int fps)
{
    return fps == 20 || fps == 30 || fps == 60;
}

void StreamingPreferences::normalizeFpsAndBitrate()
{
    // Any rate other than 20, 30 or 60, e.g. 144, becomes 60 before the bitrate is checked against
    // it.
    if (!isSupportedFps(fps)) {
        fps = 60;
    }
    // YUV 4:4:4 is switched off on every normalize, so save always stores false for it.
    enableYUV444 = false;
    if (!isSupportedBitrate(width, height, fps, bitrateKbps)) {
        // For example, 12000 at 1920x1080 and 60 fps is neither a preset nor 16000, so it becomes
        // 16000.
        bitrateKbps = getAutomaticBitrate(width, height, fps);
    }
}
