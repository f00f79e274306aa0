#pragma once

#include <QObject>
#include <QString>

class QSettings;
class QTranslator;

// The user's streaming and launcher settings. One process-wide instance,
// reached through get(), loaded from the settings store on first use and
// written back by save(). Values are read and written on the main thread; the
// stream session works on its own copy.
class StreamingPreferences : public QObject {
    Q_OBJECT

public:
    enum AudioConfig {
        AC_STEREO,
        AC_51_SURROUND,
        AC_71_SURROUND,
    };
    Q_ENUM(AudioConfig)

    enum VideoCodecConfig {
        VCC_AUTO,
        VCC_FORCE_H264,
        VCC_FORCE_HEVC,
        VCC_FORCE_HEVC_HDR_DEPRECATED, // kept for stored values: loads as automatic with HDR
        VCC_FORCE_AV1,
    };
    Q_ENUM(VideoCodecConfig)

    enum VideoDecoderSelection {
        VDS_AUTO,
        VDS_FORCE_HARDWARE,
        VDS_FORCE_SOFTWARE,
    };
    Q_ENUM(VideoDecoderSelection)

    enum WindowMode {
        WM_FULLSCREEN,
        WM_FULLSCREEN_DESKTOP,
        WM_WINDOWED,
    };
    Q_ENUM(WindowMode)

    enum UIDisplayMode {
        UI_WINDOWED,
        UI_MAXIMIZED,
        UI_FULLSCREEN,
    };
    Q_ENUM(UIDisplayMode)

    enum CaptureSysKeysMode {
        CSK_OFF,
        CSK_FULLSCREEN,
        CSK_ALWAYS,
    };
    Q_ENUM(CaptureSysKeysMode)

    // Values are stored in the settings store: never reorder.
    enum Language {
        LANG_AUTO,
        LANG_EN,
        LANG_FR,
        LANG_ZH_CN,
        LANG_DE,
        LANG_NB_NO,
        LANG_RU,
        LANG_ES,
        LANG_JA,
        LANG_VI,
        LANG_TH,
        LANG_KO,
        LANG_HU,
        LANG_NL,
        LANG_SV,
        LANG_TR,
        LANG_UK,
        LANG_ZH_TW,
        LANG_PT,
        LANG_PT_BR,
        LANG_EL,
        LANG_IT,
        LANG_HI,
        LANG_PL,
        LANG_CS,
        LANG_HE,
        LANG_CKB,
        LANG_LT,
        LANG_ET,
    };
    Q_ENUM(Language)

    Q_PROPERTY(int width MEMBER width NOTIFY displayModeChanged)
    Q_PROPERTY(int height MEMBER height NOTIFY displayModeChanged)
    Q_PROPERTY(int fps MEMBER fps NOTIFY displayModeChanged)
    Q_PROPERTY(int bitrateKbps MEMBER bitrateKbps NOTIFY bitrateChanged)
    Q_PROPERTY(bool unlockBitrate MEMBER unlockBitrate NOTIFY unlockBitrateChanged)
    Q_PROPERTY(bool enableVsync MEMBER enableVsync NOTIFY enableVsyncChanged)
    Q_PROPERTY(bool gameOptimizations MEMBER gameOptimizations NOTIFY gameOptimizationsChanged)
    Q_PROPERTY(bool playAudioOnHost MEMBER playAudioOnHost NOTIFY playAudioOnHostChanged)
    Q_PROPERTY(bool multiController MEMBER multiController NOTIFY multiControllerChanged)
    Q_PROPERTY(bool enableMdns MEMBER enableMdns NOTIFY enableMdnsChanged)
    Q_PROPERTY(bool quitAppAfter MEMBER quitAppAfter NOTIFY quitAppAfterChanged)
    Q_PROPERTY(bool absoluteMouseMode MEMBER absoluteMouseMode NOTIFY absoluteMouseModeChanged)
    Q_PROPERTY(bool absoluteTouchMode MEMBER absoluteTouchMode NOTIFY absoluteTouchModeChanged)
    Q_PROPERTY(bool framePacing MEMBER framePacing NOTIFY framePacingChanged)
    Q_PROPERTY(bool connectionWarnings MEMBER connectionWarnings NOTIFY connectionWarningsChanged)
    Q_PROPERTY(bool richPresence MEMBER richPresence NOTIFY richPresenceChanged)
    Q_PROPERTY(bool gamepadMouse MEMBER gamepadMouse NOTIFY gamepadMouseChanged)
    Q_PROPERTY(bool detectNetworkBlocking MEMBER detectNetworkBlocking NOTIFY detectNetworkBlockingChanged)
    Q_PROPERTY(bool showPerformanceOverlay MEMBER showPerformanceOverlay NOTIFY showPerformanceOverlayChanged)
    Q_PROPERTY(bool swapMouseButtons MEMBER swapMouseButtons NOTIFY mouseButtonsChanged)
    Q_PROPERTY(bool muteOnFocusLoss MEMBER muteOnFocusLoss NOTIFY muteOnFocusLossChanged)
    Q_PROPERTY(bool backgroundGamepad MEMBER backgroundGamepad NOTIFY backgroundGamepadChanged)
    Q_PROPERTY(bool reverseScrollDirection MEMBER reverseScrollDirection NOTIFY reverseScrollDirectionChanged)
    Q_PROPERTY(bool swapFaceButtons MEMBER swapFaceButtons NOTIFY swapFaceButtonsChanged)
    Q_PROPERTY(bool keepAwake MEMBER keepAwake NOTIFY keepAwakeChanged)
    Q_PROPERTY(AudioConfig audioConfig MEMBER audioConfig NOTIFY audioConfigChanged)
    Q_PROPERTY(VideoCodecConfig videoCodecConfig MEMBER videoCodecConfig NOTIFY videoCodecConfigChanged)
    Q_PROPERTY(bool enableHdr MEMBER enableHdr NOTIFY enableHdrChanged)
    Q_PROPERTY(bool enableYUV444 MEMBER enableYUV444 NOTIFY enableYUV444Changed)
    Q_PROPERTY(VideoDecoderSelection videoDecoderSelection MEMBER videoDecoderSelection NOTIFY videoDecoderSelectionChanged)
    Q_PROPERTY(WindowMode windowMode MEMBER windowMode NOTIFY windowModeChanged)
    Q_PROPERTY(WindowMode recommendedFullScreenMode MEMBER recommendedFullScreenMode CONSTANT)
    Q_PROPERTY(UIDisplayMode uiDisplayMode MEMBER uiDisplayMode NOTIFY uiDisplayModeChanged)
    Q_PROPERTY(Language language MEMBER language NOTIFY languageChanged)
    Q_PROPERTY(CaptureSysKeysMode captureSysKeysMode MEMBER captureSysKeysMode NOTIFY captureSysKeysModeChanged)
    Q_PROPERTY(bool forceUsbIpInput MEMBER forceUsbIpInput NOTIFY forceUsbIpInputChanged)
    Q_PROPERTY(bool strictVirtualUsb MEMBER strictVirtualUsb NOTIFY strictVirtualUsbChanged)
    Q_PROPERTY(bool alwaysOnTop MEMBER alwaysOnTop NOTIFY alwaysOnTopChanged)

public:
    // The process-wide instance, created and loaded on first use. Safe from
    // any thread; never null.
    static StreamingPreferences* get();

    // Reads every key from the settings store (no change signals).
    void reload();
    // Normalises frame rate and bitrate, then writes every key.
    Q_INVOKABLE void save();
    // Sets the mouse mode and writes that one key, nothing else (the stream's
    // mouse-mode key combination).
    void saveAbsoluteMouseMode(bool absolute);
    // Installs the Korean translations (launcher, prompt dialog and the
    // toolkit's own texts).
    Q_INVOKABLE bool retranslate();
    // Loads the toolkit's own catalogue for `code` ("qtbase_<code>.qm"):
    // from beside the program (as a Windows package ships it) or its
    // "translations" folder, else from the toolkit's translations path.
    static bool loadToolkitCatalogue(QTranslator& translator, const QString& code);

    // Switches the frame-rate and bitrate profile to `account` (empty: the
    // global keys). No change signals.
    void setLineageClassicAccount(const QString& account);

    Q_INVOKABLE static int getDefaultBitrate(int width, int height, int fps, bool yuv444);
    Q_INVOKABLE static int getAutomaticBitrate(int width, int height, int fps);
    static bool isSupportedBitrate(int width, int height, int fps, int bitrateKbps);
    static bool isSupportedFps(int fps);
    // Brings fps and bitrate back to allowed values and clears 4:4:4, without
    // change signals.
    void normalizeFpsAndBitrate();

    // Settings group of an account's frame-rate and bitrate profile:
    // "lineageClassic/" + the percent-encoded name + "/".
    static QString profileGroup(const QString& account);

    // A fresh instance that is not the process-wide one, for tests and tools.
    explicit StreamingPreferences(QObject* parent = nullptr);
    ~StreamingPreferences() override;

    int width = 1920;
    int height = 1080;
    int fps = 60;
    int bitrateKbps = 5000;
    bool unlockBitrate = false;
    bool enableVsync = true;
    bool gameOptimizations = true;
    bool playAudioOnHost = false;
    bool multiController = true;
    bool enableMdns = true;
    bool quitAppAfter = false;
    bool absoluteMouseMode = true;
    bool absoluteTouchMode = true;
    bool framePacing = false;
    bool connectionWarnings = true;
    bool richPresence = true;
    bool gamepadMouse = true;
    bool detectNetworkBlocking = true;
    bool showPerformanceOverlay = false;
    bool swapMouseButtons = false;
    bool muteOnFocusLoss = true;
    bool backgroundGamepad = false;
    bool reverseScrollDirection = false;
    bool swapFaceButtons = false;
    bool keepAwake = true;
    int packetSize = 0;
    AudioConfig audioConfig = AC_STEREO;
    VideoCodecConfig videoCodecConfig = VCC_AUTO;
    bool enableHdr = false;
    bool enableYUV444 = false;
    VideoDecoderSelection videoDecoderSelection = VDS_AUTO;
    WindowMode windowMode = WM_WINDOWED;
    WindowMode recommendedFullScreenMode = WM_WINDOWED;
    UIDisplayMode uiDisplayMode = UI_WINDOWED;
    Language language = LANG_AUTO;
    CaptureSysKeysMode captureSysKeysMode = CSK_OFF;
    bool forceUsbIpInput = false;
    bool strictVirtualUsb = false;
    bool alwaysOnTop = false;
    QString lineageClassicAccount;

signals:
    void displayModeChanged();
    void bitrateChanged();
    void unlockBitrateChanged();
    void enableVsyncChanged();
    void gameOptimizationsChanged();
    void playAudioOnHostChanged();
    void multiControllerChanged();
    void unsupportedFpsChanged();
    void enableMdnsChanged();
    void quitAppAfterChanged();
    void absoluteMouseModeChanged();
    void absoluteTouchModeChanged();
    void audioConfigChanged();
    void videoCodecConfigChanged();
    void enableHdrChanged();
    void enableYUV444Changed();
    void videoDecoderSelectionChanged();
    void uiDisplayModeChanged();
    void windowModeChanged();
    void framePacingChanged();
    void connectionWarningsChanged();
    void richPresenceChanged();
    void gamepadMouseChanged();
    void detectNetworkBlockingChanged();
    void showPerformanceOverlayChanged();
    void mouseButtonsChanged();
    void muteOnFocusLossChanged();
    void backgroundGamepadChanged();
    void reverseScrollDirectionChanged();
    void swapFaceButtonsChanged();
    void captureSysKeysModeChanged();
    void keepAwakeChanged();
    void languageChanged();
    void forceUsbIpInputChanged();
    void strictVirtualUsbChanged();
    void alwaysOnTopChanged();

private:
    // Frame rate and bitrate from the global keys or the active account's
    // profile, normalised.
    void loadFpsAndBitrate(const QSettings& settings);

    QTranslator* m_launcherTranslator = nullptr;
    QTranslator* m_promptTranslator = nullptr;
    // The toolkit's own texts (network errors, say).
    QTranslator* m_qtTranslator = nullptr;
};
