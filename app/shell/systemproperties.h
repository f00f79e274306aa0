#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

class DisplayProvider;

// Describes the machine to the launcher: decoder test results, architecture,
// displays with their native resolutions, usable areas and refresh rates,
// unmapped gamepads and the program version. Everything is computed once:
// by the constructor, or, for a launcher that must not wait for the decoder
// test before its window shows, by the constructor and `completeInBackground`.
class SystemProperties : public QObject {
    Q_OBJECT

    Q_PROPERTY(bool hasHardwareAcceleration MEMBER hasHardwareAcceleration NOTIFY videoTestFinished)
    Q_PROPERTY(bool rendererAlwaysFullScreen MEMBER rendererAlwaysFullScreen NOTIFY videoTestFinished)
    Q_PROPERTY(bool isRunningWayland MEMBER isRunningWayland CONSTANT)
    Q_PROPERTY(bool isRunningXWayland MEMBER isRunningXWayland CONSTANT)
    Q_PROPERTY(bool isWow64 MEMBER isWow64 CONSTANT)
    Q_PROPERTY(QString friendlyNativeArchName MEMBER friendlyNativeArchName CONSTANT)
    Q_PROPERTY(bool hasDesktopEnvironment MEMBER hasDesktopEnvironment CONSTANT)
    Q_PROPERTY(bool hasBrowser MEMBER hasBrowser CONSTANT)
    Q_PROPERTY(bool hasDiscordIntegration MEMBER hasDiscordIntegration CONSTANT)
    Q_PROPERTY(QString unmappedGamepads MEMBER unmappedGamepads NOTIFY unmappedGamepadsChanged)
    Q_PROPERTY(QSize maximumResolution MEMBER maximumResolution NOTIFY videoTestFinished)
    Q_PROPERTY(QString versionString MEMBER versionString CONSTANT)
    Q_PROPERTY(bool supportsHdr MEMBER supportsHdr NOTIFY videoTestFinished)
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
        // The decoder test on the hidden test window of this process.
        std::function<DecoderSupport(void* sdlWindow)> probeDecoderSupport;
        // The decoder test done elsewhere (another process, with a test
        // window of its own); when set, no test window is made here and
        // `probeDecoderSupport` is not called.
        std::function<DecoderSupport()> probeDecoderSupportElsewhere;
        std::function<QString()> listUnmappedControllers;
        // Extra SDL window-creation flags of the platform (the Vulkan flag).
        quint32 extraWindowFlags = 0;
    };

    // Runs `probe` on a hidden 1280x720 test window made with
    // `extraWindowFlags` (without them when that fails) and destroys the
    // window again; SDL's video subsystem must be up. No support when no
    // window could be made.
    static DecoderSupport probeOnTestWindow(const std::function<DecoderSupport(void* sdlWindow)>& probe,
                                            quint32 extraWindowFlags);

    // The decoder test's result as one text line ("decoders hardware=1
    // full-screen=0 hdr=1 maximum=3840x2160", a line feed at its end), and
    // back from the output of the process that ran it: the last line that
    // starts with "decoders ". Nothing when no such line is there or it
    // does not read in full.
    static QByteArray formatDecoderSupport(const DecoderSupport& support);
    static std::optional<DecoderSupport> parseDecoderSupport(const QByteArray& output);

    // When the gamepad listing and the display and decoder test run.
    enum class Completion {
        // In the constructor, which blocks for them.
        Immediate,
        // In `completeInBackground`.
        Deferred,
    };

    // Uses SDL for the displays and the test window.
    SystemProperties();
    explicit SystemProperties(Services services, Completion completion = Completion::Immediate);
    // Uses `displays` for the display lists (tests); no test window is made.
    SystemProperties(Services services, std::unique_ptr<DisplayProvider> displays);
    // Waits for a display and decoder test still running.
    ~SystemProperties() override;

    // Deferred completion, once, on the thread the object lives on: lists
    // the unmapped gamepads there, then runs the display and decoder test
    // on a worker thread. `videoTestFinished` follows on this object's
    // thread with the results in place (defaults where the test could not
    // run). SDL calls of other threads meanwhile take `sdlAccessLock`
    // (shell/sdlaccess.h).
    void completeInBackground();
    bool videoTestDone() const { return m_videoTestDone; }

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
    // The display and decoder test ended (deferred completion only).
    void videoTestFinished();

private:
    // Display index -> index into the two resolution lists and into the
    // refresh-rate list; -1 where the display has no entry (an unreadable
    // display has neither, one above 8K has no resolution entry).
    struct DisplayEntry {
        int resolution = -1;
        int refreshRate = -1;
    };
    struct DisplayLists {
        QList<QRect> nativeResolutions;
        QList<QRect> safeAreaResolutions;
        QList<int> refreshRates;
        QList<DisplayEntry> entries;
    };
    // What the display and decoder test found; `displays` is empty when
    // SDL's video could not start.
    struct VideoTestResult {
        std::optional<DisplayLists> displays;
        DecoderSupport decoder;
    };

    void initialize(Completion completion);
    // Reads only the services and the display provider: safe on a worker.
    VideoTestResult probeVideoCapabilities() const;
    std::optional<DisplayLists> readDisplayModes() const;
    void applyVideoTest(const VideoTestResult& result);
    void enumerateDisplayModes();

    Services m_services;
    std::unique_ptr<DisplayProvider> m_displays;
    bool m_useTestWindow = true;
    DisplayLists m_lists;
    bool m_backgroundStarted = false;
    bool m_videoTestDone = false;
    std::thread m_videoTest;
};
