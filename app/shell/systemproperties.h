#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class DisplayProvider;

// Describes the machine to the launcher: decoder test results, architecture,
// displays with their native resolutions, usable areas and refresh rates,
// unmapped gamepads and the program version. Everything is computed once, by
// the constructor.
class SystemProperties : public QObject {
    Q_OBJECT

    Q_PROPERTY(bool hasHardwareAcceleration MEMBER hasHardwareAcceleration CONSTANT)
    Q_PROPERTY(bool rendererAlwaysFullScreen MEMBER rendererAlwaysFullScreen CONSTANT)
    Q_PROPERTY(bool isRunningWayland MEMBER isRunningWayland CONSTANT)
    Q_PROPERTY(bool isRunningXWayland MEMBER isRunningXWayland CONSTANT)
    Q_PROPERTY(bool isWow64 MEMBER isWow64 CONSTANT)
    Q_PROPERTY(QString friendlyNativeArchName MEMBER friendlyNativeArchName CONSTANT)
    Q_PROPERTY(bool hasDesktopEnvironment MEMBER hasDesktopEnvironment CONSTANT)
    Q_PROPERTY(bool hasBrowser MEMBER hasBrowser CONSTANT)
    Q_PROPERTY(bool hasDiscordIntegration MEMBER hasDiscordIntegration CONSTANT)
    Q_PROPERTY(QString unmappedGamepads MEMBER unmappedGamepads NOTIFY unmappedGamepadsChanged)
    Q_PROPERTY(QSize maximumResolution MEMBER maximumResolution CONSTANT)
    Q_PROPERTY(QString versionString MEMBER versionString CONSTANT)
    Q_PROPERTY(bool supportsHdr MEMBER supportsHdr CONSTANT)
    Q_PROPERTY(bool usesMaterial3Theme MEMBER usesMaterial3Theme CONSTANT)

public:
    // Results of the decoder test on a hidden window.
    struct DecoderSupport {
        bool hardwareAcceleration = false;
        bool rendererNeedsFullScreen = false;
        bool hdr = false;
        QSize maximumResolution;
    };

    // What the stream session contributes. A probe left empty reports no
    // decoder support, no unmapped gamepads.
    struct Services {
        std::function<DecoderSupport(void* sdlWindow)> probeDecoderSupport;
        std::function<QString()> listUnmappedControllers;
        // Extra SDL window-creation flags of the platform (the Vulkan flag).
        quint32 extraWindowFlags = 0;
    };

    // Uses SDL for the displays and the test window.
    SystemProperties();
    explicit SystemProperties(Services services);
    // Uses `displays` for the display lists (tests); no test window is made.
    SystemProperties(Services services, std::unique_ptr<DisplayProvider> displays);
    ~SystemProperties() override;

    Q_INVOKABLE void refreshDisplays();
    Q_INVOKABLE QRect getNativeResolution(int displayIndex) const;
    Q_INVOKABLE QRect getSafeAreaResolution(int displayIndex) const;
    Q_INVOKABLE int getRefreshRate(int displayIndex) const;

    // "x86" for i386, "x64" for x86_64, otherwise the name in upper case.
    static QString friendlyArchName(const QString& nativeArch);
    // 58 to 62 Hz count as 60, 28 to 32 Hz as 30.
    static int roundRefreshRate(int hz);

    bool hasHardwareAcceleration = false;
    bool rendererAlwaysFullScreen = false;
    bool isRunningWayland = false;
    bool isRunningXWayland = false;
    bool isWow64 = false;
    QString friendlyNativeArchName;
    bool hasDesktopEnvironment = true;
    bool hasBrowser = true;
    bool hasDiscordIntegration = true;
    QString unmappedGamepads;
    QSize maximumResolution;
    QString versionString;
    bool supportsHdr = false;
    bool usesMaterial3Theme = false;

signals:
    void unmappedGamepadsChanged();

private:
    void initialize();
    void probeVideoCapabilities();
    void enumerateDisplayModes();

    Services m_services;
    std::unique_ptr<DisplayProvider> m_displays;
    bool m_useTestWindow = true;
    QList<QRect> m_nativeResolutions;
    QList<QRect> m_safeAreaResolutions;
    QList<int> m_refreshRates;
    // Display index -> index into the two resolution lists and into the
    // refresh-rate list; -1 where the display has no entry (an unreadable
    // display has neither, one above 8K has no resolution entry).
    struct DisplayEntry {
        int resolution = -1;
        int refreshRate = -1;
    };
    QList<DisplayEntry> m_displayEntries;
};
