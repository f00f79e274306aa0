/*
 * Builds the settings page as a flat list of SettingRow values read from StreamingPreferences, and
 * writes edits from that page back into the same preferences. buildRows produces heading, bool,
 * choice, text and info rows in display order. splitOf finds where the right column starts, and
 * refreshSettings pushes the rows and the split to the window, clearing settingsDirty.
 * applySetting maps a row key and its text value back to a field, saves, and sets statusDirty and
 * settingsDirty. Choice edits come back as option texts, so the option lists and key strings must
 * match between building and applying.
 */
#include "frontend/settingspagemodel.h"

#include "settings/streamingpreferences.h"
#include "shell/utf8text.h"

#include <QCoreApplication>
#include <QDebug>
#include <QRegularExpression>

#include <array>
#include <type_traits>
#include <utility>

namespace kivo_frontend {

using kivo_launcher::SettingRow;

namespace {

// Rows with a long help text keep their tooltip longer.
constexpr int kLongTooltipMs = 10000;

// The heading that opens the right column of the page.
constexpr char8_t kRightColumnHeading[] = u8"입력";

// Custom sizes accepted per side.
constexpr int kMinCustomSide = 256;
// These bounds apply only to a typed custom size; a size picked from the resolution choice is not
// checked against them.
constexpr int kMaxCustomSide = 8192;

// Stored codec per option of videoCodecOptions().
constexpr std::array<StreamingPreferences::VideoCodecConfig, 4> kCodecByOption = {
    StreamingPreferences::VCC_AUTO,
    StreamingPreferences::VCC_FORCE_H264,
    StreamingPreferences::VCC_FORCE_HEVC,
    StreamingPreferences::VCC_FORCE_AV1,
};

const std::vector<std::pair<int, int>>& resolutionPresets()
{
    // Presets in display order. buildRows appends the stored size when it matches none of them.
    static const std::vector<std::pair<int, int>> presets = {{1280, 720}, {1920, 1080}};
    return presets;
}

const QRegularExpression& sizePattern()
{
    // Accepts digits around x, X or the multiplication sign, with optional blanks and nothing
    // else, so "1920 x 1080" and "1920×1080" both match.
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)\\s*[xX\u00D7]\\s*(\\d+)$"));
    return pattern;
}

QString sizeText(int width, int height)
{
    // Always a lowercase x, so a stored size equal to a preset yields exactly the preset's text.
    return QStringLiteral("%1x%2").arg(width).arg(height);
}

std::string utf8(const QString& text)
{
    // SettingRow fields hold UTF-8 std::string, so every Qt text passes through here.
    return text.toStdString();
}

std::vector<std::string> utf8(const QStringList& texts)
{
    std::vector<std::string> out;
    out.reserve(size_t(texts.size()));
    for (const QString& text : texts) {
        out.push_back(text.toStdString());
    }
    return out;
}

void addHeading(std::vector<SettingRow>& rows, const QString& text)
{
    SettingRow row;
    row.kind = "heading";
    row.label = utf8(text);
    rows.push_back(std::move(row));
}

void addBool(std::vector<SettingRow>& rows, const char* key, const QString& label, bool checked,
             const QString& help = {}, bool enabled = true, int tooltipMs = 0)
{
    SettingRow row;
    row.kind = "bool";
    row.key = key;
    row.label = utf8(label);
    row.checked = checked;
    row.description = utf8(help);
    row.enabled = enabled;
    row.tooltipMs = tooltipMs;
    rows.push_back(std::move(row));
}

void addChoice(std::vector<SettingRow>& rows, const char* key, const QString& label, const QStringList& options,
               int index, const QString& detail = {}, const QString& help = {}, int tooltipMs = 0)
{
    SettingRow row;
    row.kind = "choice";
    row.key = key;
    row.label = utf8(label);
    row.options = utf8(options);
    row.currentIndex = index;
    // An out-of-range index, such as -1 when nothing matched, leaves the shown value empty while
    // the options stay listed.
    row.value = index >= 0 && index < options.size() ? utf8(options.at(index)) : std::string();
    row.detail = utf8(detail);
    row.description = utf8(help);
    row.tooltipMs = tooltipMs;
    rows.push_back(std::move(row));
}

void addText(std::vector<SettingRow>& rows, const char* key, const QString& label, const QString& text,
             const QString& detail)
{
    SettingRow row;
    row.kind = "text";
    row.key = key;
    row.label = utf8(label);
    row.value = utf8(text);
    row.detail = utf8(detail);
    rows.push_back(std::move(row));
}

void addInfo(std::vector<SettingRow>& rows, const QString& label, const QString& detail)
{
    SettingRow row;
    row.kind = "info";
    row.label = utf8(label);
    row.detail = utf8(detail);
    rows.push_back(std::move(row));
}

int codecOption(StreamingPreferences::VideoCodecConfig codec)
{
    // The position in kCodecByOption is the option position in videoCodecOptions, so the table and
    // that list must stay in the same order.
    for (size_t i = 0; i < kCodecByOption.size(); i++) {
        if (kCodecByOption[i] == codec) {
            return int(i);
        }
    }
    // Also the retired HEVC HDR value: it loads as automatic.
    return 0;
}

} // namespace

// Keeps a reference to the preferences, so the model must not outlive them. Each hook may be
// empty, and every use below checks it first.
SettingsPageModel::SettingsPageModel(StreamingPreferences& preferences, Hooks hooks)
    : m_prefs(preferences), m_hooks(std::move(hooks))
{
}

QString SettingsPageModel::translateSetting(const char* source)
{
    return QCoreApplication::translate("SettingsView", source);
}

QStringList SettingsPageModel::windowModeOptions()
{
    // For the enum-backed choices, option order is the enum's numeric order: buildRows uses the
    // enum value as the index, and choose casts the index back.
    return {QStringLiteral("전체 화면"), QStringLiteral("테두리 없는 창"), QStringLiteral("창 모드")};
}

QStringList SettingsPageModel::displayModeOptions()
{
    return {QStringLiteral("창 모드"), QStringLiteral("최대화"), QStringLiteral("전체 화면")};
}

QStringList SettingsPageModel::audioConfigOptions()
{
    return {QStringLiteral("스테레오"), QStringLiteral("5.1 서라운드"), QStringLiteral("7.1 서라운드")};
}

QStringList SettingsPageModel::captureSysKeysOptions()
{
    return {QStringLiteral("사용 안 함"), QStringLiteral("전체 화면에서"), QStringLiteral("항상")};
}

QStringList SettingsPageModel::videoDecoderOptions()
{
    return {QStringLiteral("자동"), QStringLiteral("하드웨어 디코딩 강제"), QStringLiteral("소프트웨어 디코딩 강제")};
}

QStringList SettingsPageModel::videoCodecOptions()
{
    return {QStringLiteral("자동"), QStringLiteral("H.264"), QStringLiteral("HEVC"), QStringLiteral("AV1")};
}

std::vector<SettingRow> SettingsPageModel::buildRows() const
{
    const StreamingPreferences& p = m_prefs;
    const QString nl2 = QStringLiteral("\n\n");
    std::vector<SettingRow> rows;
    // Only a capacity hint; additional rows simply grow the vector.
    rows.reserve(38);

    addHeading(rows, QStringLiteral("원격 화면"));
    addBool(rows, "alwaysOnTop", QStringLiteral("원격 화면 항상 맨 위에 표시"), p.alwaysOnTop,
            tr("체크하면 원격 화면이 다른 창보다 항상 위에 표시됩니다."), true, kLongTooltipMs);
    addBool(rows, "strictVirtualUsb", QStringLiteral("강력 가상 USB 모드"), p.strictVirtualUsb,
            tr("밴가드나 여타 다른 보안 소프트웨어와의 호환성을 위해 가상 USB 입력을 강화합니다."), true,
            kLongTooltipMs);

    // The current size is always offered: appended when it is no preset.
    QStringList sizes;
    int sizeIndex = -1;
    for (const auto& [width, height] : resolutionPresets()) {
        // Example: a stored 1920x1080 matches the second preset and gets index 1. A stored
        // 2560x1440 matches none, so it is appended and gets index 2.
        if (width == p.width && height == p.height) {
            sizeIndex = int(sizes.size());
        }
        sizes.append(sizeText(width, height));
    }
    if (sizeIndex < 0) {
        sizeIndex = int(sizes.size());
        sizes.append(sizeText(p.width, p.height));
    }
    addChoice(rows, "resolution", QStringLiteral("해상도"), sizes, sizeIndex);
    // The text row always shows the stored size for editing, whether or not it is a preset.
    addText(rows, "customResolution", QStringLiteral("사용자 지정 해상도"), sizeText(p.width, p.height),
            QStringLiteral("가로x세로 · 256~8192"));

    const QStringList frameRates = {QStringLiteral("20"), QStringLiteral("30"), QStringLiteral("60")};
    // A stored rate outside the list, such as 144, shows the 60 option (index 2) without changing
    // the stored value.
    const int fpsIndex = int(frameRates.indexOf(QString::number(p.fps)));
    addChoice(rows, "fps", QStringLiteral("프레임 (FPS)"), frameRates, fpsIndex >= 0 ? fpsIndex : 2);
    addInfo(rows, QStringLiteral("비트레이트"), QStringLiteral("자동 설정 · 기준 %1 Kbps").arg(p.bitrateKbps));
    addChoice(rows, "windowMode", QStringLiteral("화면 모드"), windowModeOptions(), int(p.windowMode), {},
              tr("Fullscreen generally provides the best performance, but borderless windowed may work better "
                 "with features like macOS Spaces, Alt+Tab, screenshot tools, on-screen overlays, etc."));
    addBool(rows, "enableVsync", QStringLiteral("V-Sync"), p.enableVsync,
            tr("Disabling V-Sync allows sub-frame rendering latency, but it can display visible tearing"));
    // While V-Sync is off the row shows unchecked and disabled whatever framePacing holds; the
    // stored flag itself is kept.
    addBool(rows, "framePacing", QStringLiteral("프레임 페이싱"), p.enableVsync && p.framePacing,
            tr("Frame pacing reduces micro-stutter by delaying frames that come in too early"), p.enableVsync);

    addHeading(rows, QStringLiteral("오디오"));
    addChoice(rows, "audioConfig", QStringLiteral("오디오 구성"), audioConfigOptions(), int(p.audioConfig));
    // The row shows the inverse of playAudioOnHost, and the flag table in applySetting inverts it
    // back. touchTrackpad and singleController work the same way.
    addBool(rows, "muteHost", QStringLiteral("원격 PC 스피커 음소거"), !p.playAudioOnHost,
            tr("You must restart any game currently in progress for this setting to take effect"));
    addBool(rows, "muteOnFocusLoss", QStringLiteral("창이 비활성화되면 음소거"), p.muteOnFocusLoss,
            QStringLiteral("스트림에서 Alt+Tab으로 나가거나 다른 창을 클릭하면 Ki:VO 오디오를 음소거합니다."));

    addHeading(rows, QStringLiteral("호스트 및 UI"));
    addBool(rows, "gameOptimizations", QStringLiteral("게임 최적화 설정"), p.gameOptimizations);
    addChoice(rows, "uiDisplayMode", QStringLiteral("시작 화면 모드"), displayModeOptions(), int(p.uiDisplayMode));
    addBool(rows, "connectionWarnings", QStringLiteral("연결 경고 표시"), p.connectionWarnings);
    addBool(rows, "richPresence", QStringLiteral("Discord Rich Presence"), p.richPresence,
            tr("Updates your Discord status to display the name of the game you're streaming."));
    addBool(rows, "keepAwake", QStringLiteral("스트리밍 중 화면 꺼짐 방지"), p.keepAwake,
            tr("Prevents the screensaver from starting or the display from going to sleep while streaming."));

    // splitOf looks for this heading by its label, so an earlier heading with the same text would
    // move the column split.
    addHeading(rows, QString::fromUtf8(kRightColumnHeading));
    QString toggleHint = tr("You can toggle this while streaming using Ctrl+Alt+Shift+M.");
    // Swaps the shortcut named in the translated hint for the one used here. The swap works only
    // if the translation keeps that exact key text.
    toggleHint.replace(QStringLiteral("Ctrl+Alt+Shift+M"), QStringLiteral("Ctrl+Alt+Shift+H"));
    addBool(rows, "absoluteMouseMode", QStringLiteral("원격 데스크톱 마우스 모드"), p.absoluteMouseMode,
            tr("This enables seamless mouse control without capturing the client's mouse cursor. It is ideal for "
               "remote desktop usage but will not work in most games.")
                + QStringLiteral(" ") + toggleHint + nl2
                + tr("NOTE: Due to a bug in GeForce Experience, this option may not work properly if your host PC "
                     "has multiple monitors."),
            true, kLongTooltipMs);
    addChoice(rows, "captureSysKeysMode", QStringLiteral("시스템 단축키 캡처"), captureSysKeysOptions(),
              int(p.captureSysKeysMode), {},
              tr("This enables the capture of system-wide keyboard shortcuts like Alt+Tab that would normally be "
                 "handled by the client OS while streaming.")
                  + nl2
                  + QStringLiteral("참고: Windows의 Ctrl+Alt+Del 같은 일부 단축키는 Ki:VO를 포함한 어떤 "
                                   "애플리케이션도 가로챌 수 없습니다."),
              kLongTooltipMs);
    addBool(rows, "touchTrackpad", QStringLiteral("터치스크린을 트랙패드로 사용"), !p.absoluteTouchMode,
            tr("When checked, the touchscreen acts like a trackpad. When unchecked, the touchscreen will directly "
               "control the mouse pointer."));
    addBool(rows, "swapMouseButtons", QStringLiteral("마우스 좌우 버튼 바꾸기"), p.swapMouseButtons);
    addBool(rows, "reverseScrollDirection", QStringLiteral("스크롤 방향 반전"), p.reverseScrollDirection);
    addBool(rows, "swapFaceButtons", QStringLiteral("A/B, X/Y 버튼 바꾸기"), p.swapFaceButtons,
            tr("This switches gamepads into a Nintendo-style button layout"));
    addBool(rows, "singleController", QStringLiteral("단일 컨트롤러 모드"), !p.multiController,
            tr("Forces a single gamepad to always stay connected to the host, even if no gamepads are actually "
               "connected to this PC.")
                + QStringLiteral(" ")
                + tr("Only enable this option when streaming a game that doesn't support gamepads being connected "
                     "after startup."));
    addBool(rows, "gamepadMouse", QStringLiteral("게임패드 마우스 모드"), p.gamepadMouse,
            QStringLiteral("Start 버튼을 길게 눌렀다가 떼면 게임패드 마우스 모드를 켜거나 끕니다."));
    addBool(rows, "backgroundGamepad", QStringLiteral("백그라운드 게임패드 입력"), p.backgroundGamepad,
            QStringLiteral("KiVo 창에 포커스가 없어도 게임패드 입력을 받을 수 있습니다."));

    addHeading(rows, QStringLiteral("고급"));
    addChoice(rows, "videoDecoderSelection", QStringLiteral("비디오 디코더"), videoDecoderOptions(),
              int(p.videoDecoderSelection));
    addChoice(rows, "videoCodecConfig", QStringLiteral("비디오 코덱"), videoCodecOptions(),
              codecOption(p.videoCodecConfig));
    // An absent hook counts as no HDR support. Only the help text depends on the result; the row
    // stays enabled and shows the stored flag.
    const bool hdr = m_hooks.supportsHdr && m_hooks.supportsHdr();
    addBool(rows, "enableHdr", QStringLiteral("HDR"), p.enableHdr,
            hdr ? tr("The stream will be HDR-capable, but some games may require an HDR monitor on your host PC to "
                     "enable HDR mode.")
                : tr("HDR streaming is not supported on this PC."));
    // Shown for information only: 4:4:4 cannot be switched on here.
    addBool(rows, "enableYUV444", QStringLiteral("YUV 4:4:4 (꺼짐)"), false,
            QStringLiteral("스트리밍에 YUV 4:2:0 색상 형식을 사용합니다."), false);
    addBool(rows, "enableMdns", QStringLiteral("로컬 네트워크 PC 자동 검색"), p.enableMdns);
    addBool(rows, "detectNetworkBlocking", QStringLiteral("네트워크 차단 감지"), p.detectNetworkBlocking);
    addBool(rows, "showPerformanceOverlay", QStringLiteral("성능 통계 표시"), p.showPerformanceOverlay,
            tr("Display real-time stream performance information while streaming.") + nl2
                + tr("You can toggle it at any time while streaming using Ctrl+Alt+Shift+S or Select+L1+R1+X.") + nl2
                + tr("The performance overlay is not supported on Steam Link or Raspberry Pi."));
    return rows;
}

int SettingsPageModel::splitOf(const std::vector<SettingRow>& rows)
{
    for (size_t i = 0; i < rows.size(); i++) {
        // Compares against the same UTF-8 conversion buildRows used for the label, so the texts
        // match byte for byte.
        if (rows[i].kind == "heading" && rows[i].label == utf8(kRightColumnHeading)) {
            return int(i);
        }
    }
    // Without that heading, every row goes to the left column.
    return int(rows.size());
}

void SettingsPageModel::refreshSettings(const kivo_launcher::KiVoWindow& window)
{
    const std::vector<SettingRow> rows = buildRows();
    // Replaces the window's default half-and-half split.
    window.set_setting_split(splitOf(rows));
    // Rebuilt fields start without focus: forget the old ones.
    window.set_tab_target("");
    // Clears the focus targets before the new rows replace the old ones.
    window.set_space_target("");
    window.set_dispatch_state(0);
    window.set_setting_rows(rows);
    // Cleared only here, so a rebuild asked for by applySetting stays pending until rows are
    // actually pushed.
    settingsDirty = false;
}

bool SettingsPageModel::applyResolution(std::string_view key, const QString& value)
{
    int width = 0;
    int height = 0;
    // The value is trimmed first, so blanks around the whole size are accepted.
    const QRegularExpressionMatch match = sizePattern().match(value.trimmed());
    if (match.hasMatch()) {
        // Digits beyond int range read as 0, like text that does not match.
        width = match.captured(1).toInt();
        height = match.captured(2).toInt();
    }
    // Only the typed field is range-checked. A choice value that is out of bounds or does not
    // parse still returns true and stores nothing.
    if (key == "customResolution"
        && (width < kMinCustomSide || width > kMaxCustomSide || height < kMinCustomSide || height > kMaxCustomSide)) {
        return false;
    }
    // A zero side (no match, or digits past int range) changes nothing, and an equal size skips
    // the bitrate recomputation. Example: 1280x720 over a stored 1920x1080 stores the new size and
    // a new automatic bitrate at the current fps.
    if (width > 0 && height > 0 && (width != m_prefs.width || height != m_prefs.height)) {
        m_prefs.width = width;
        m_prefs.height = height;
        m_prefs.bitrateKbps = StreamingPreferences::getAutomaticBitrate(width, height, m_prefs.fps);
    }
    return true;
}

SettingOutcome SettingsPageModel::applySetting(std::string_view key, std::string_view value)
{
    StreamingPreferences& p = m_prefs;
    const QString text = QString::fromUtf8(value.data(), qsizetype(value.size()));
    // Any value other than exactly "true" reads as false, including "True" or "1".
    const bool b = value == "true";

    // Sets an enum preference from an option text; unknown texts change
    // nothing but still count as handled.
    auto choose = [&text](auto& field, const QStringList& options) {
        // Example: the text at position 2 of windowModeOptions stores enum value 2 in windowMode.
        const qsizetype index = options.indexOf(text);
        if (index >= 0) {
            // The field's own enum type comes from the reference with the reference stripped, so
            // one lambda serves every enum-backed choice.
            field = static_cast<std::remove_reference_t<decltype(field)>>(index);
        }
    };

    // Plain flags, stored as shown or inverted.
    struct Flag {
        std::string_view key;
        bool StreamingPreferences::*field;
        bool inverted;
    };
    // Keys here must match the row keys in buildRows. Inverted entries are the rows that display
    // the negation of their field.
    static constexpr std::array<Flag, 20> flags = {{
        {"alwaysOnTop", &StreamingPreferences::alwaysOnTop, false},
        {"strictVirtualUsb", &StreamingPreferences::strictVirtualUsb, false},
        {"enableVsync", &StreamingPreferences::enableVsync, false},
        {"muteHost", &StreamingPreferences::playAudioOnHost, true},
        {"muteOnFocusLoss", &StreamingPreferences::muteOnFocusLoss, false},
        {"gameOptimizations", &StreamingPreferences::gameOptimizations, false},
        {"connectionWarnings", &StreamingPreferences::connectionWarnings, false},
        {"richPresence", &StreamingPreferences::richPresence, false},
        {"keepAwake", &StreamingPreferences::keepAwake, false},
        {"absoluteMouseMode", &StreamingPreferences::absoluteMouseMode, false},
        {"touchTrackpad", &StreamingPreferences::absoluteTouchMode, true},
        {"swapMouseButtons", &StreamingPreferences::swapMouseButtons, false},
        {"reverseScrollDirection", &StreamingPreferences::reverseScrollDirection, false},
        {"swapFaceButtons", &StreamingPreferences::swapFaceButtons, false},
        {"singleController", &StreamingPreferences::multiController, true},
        {"gamepadMouse", &StreamingPreferences::gamepadMouse, false},
        {"backgroundGamepad", &StreamingPreferences::backgroundGamepad, false},
        {"enableHdr", &StreamingPreferences::enableHdr, false},
        {"detectNetworkBlocking", &StreamingPreferences::detectNetworkBlocking, false},
        {"showPerformanceOverlay", &StreamingPreferences::showPerformanceOverlay, false},
    }};

    bool handled = true;
    if (key == "resolution" || key == "customResolution") {
        if (!applyResolution(key, text)) {
            if (m_hooks.warn) {
                // Shown only when a warn hook is set. The message states the range that
                // kMinCustomSide and kMaxCustomSide enforce.
                m_hooks.warn(QStringLiteral("가로와 세로가 각각 256~8192인 해상도를 입력하세요."));
            }
            // Nothing stored; the rebuilt row shows the stored size again.
            statusDirty = true;
            settingsDirty = true;
            return SettingOutcome::Rejected;
        }
    } else if (key == "fps") {
        const int fps = text.toInt();
        if (!StreamingPreferences::isSupportedFps(fps)) {
            // Returns before saving and without marking anything dirty, so the page is not
            // rebuilt.
            return SettingOutcome::Ignored;
        }
        // A new rate recomputes the automatic bitrate from the stored size, just as a size change
        // does.
        if (fps != p.fps) {
            p.fps = fps;
            p.bitrateKbps = StreamingPreferences::getAutomaticBitrate(p.width, p.height, fps);
        }
    } else if (key == "windowMode") {
        choose(p.windowMode, windowModeOptions());
    } else if (key == "framePacing" && p.enableVsync) {
        p.framePacing = b;
    } else if (key == "audioConfig") {
        choose(p.audioConfig, audioConfigOptions());
    } else if (key == "uiDisplayMode") {
        choose(p.uiDisplayMode, displayModeOptions());
    } else if (key == "captureSysKeysMode") {
        choose(p.captureSysKeysMode, captureSysKeysOptions());
    } else if (key == "videoDecoderSelection") {
        choose(p.videoDecoderSelection, videoDecoderOptions());
    } else if (key == "videoCodecConfig") {
        // The position is mapped through kCodecByOption, the table buildRows reads, instead of
        // being cast to the enum.
        const qsizetype index = videoCodecOptions().indexOf(text);
        if (index >= 0 && size_t(index) < kCodecByOption.size()) {
            p.videoCodecConfig = kCodecByOption[size_t(index)];
        }
    } else if (key == "enableMdns") {
        p.enableMdns = b;
        // Saved before the restart hook runs, and saved again below along with every other handled
        // key.
        p.save();
        // Host polling restarts only when the hook reports that it is running.
        if (m_hooks.hostPollingActive && m_hooks.hostPollingActive() && m_hooks.restartHostPolling) {
            m_hooks.restartHostPolling();
        }
    } else {
        // Every other key goes to the flag table; a key found in neither the branches nor the
        // table is reported as Unknown.
        handled = false;
        for (const Flag& flag : flags) {
            if (flag.key == key) {
                p.*flag.field = flag.inverted ? !b : b;
                handled = true;
                break;
            }
        }
    }

    if (!handled) {
        qWarning().noquote() << "Unknown Slint setting" << QString::fromUtf8(key.data(), qsizetype(key.size()));
        return SettingOutcome::Unknown;
    }
    // Every handled key saves and marks both page and status for a rebuild, including an option
    // text that matched nothing and changed nothing.
    p.save();
    statusDirty = true;
    settingsDirty = true;
    return SettingOutcome::Saved;
}

}
