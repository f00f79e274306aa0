#pragma once

// The settings page as the controller sees it: the rows built from the
// streaming preferences and the apply of one changed setting. The page is
// never edited in place: every change is written to the preferences, saved,
// and the whole list is built again from them, so the page always shows what
// is stored. Main (UI) thread only.

#include "ui/launcher/kivowindow.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class StreamingPreferences;

namespace kivo_frontend {

// What one applySetting call did.
enum class SettingOutcome {
    Unknown,  // no such key (or a key not applicable now): nothing saved
    Ignored,  // an unsupported frame rate: nothing saved
    Rejected, // a custom size out of range: warned, nothing saved, page rebuilt
    Saved,    // the preferences were saved (also when nothing changed)
};

class SettingsPageModel {
    // The page's hints are looked up in the context "SettingsView"
    // (translateSetting).
    Q_DECLARE_TR_FUNCTIONS(SettingsView)

public:
    // What the model needs of the rest of the controller. Empty hooks do
    // nothing (and report no polling and no HDR).
    struct Hooks {
        // Shows a warning dialog with this title, no message and no reply.
        std::function<void(const QString& title)> warn;
        // Whether the host manager is polling for hosts, and its restart
        // (stop, then start) so a changed discovery setting takes effect.
        std::function<bool()> hostPollingActive;
        std::function<void()> restartHostPolling;
        // Whether this machine can show an HDR stream.
        std::function<bool()> supportsHdr;
    };

    explicit SettingsPageModel(StreamingPreferences& preferences, Hooks hooks = {});

    // The page's rows, in page order, from the preferences as they are now.
    std::vector<kivo_launcher::SettingRow> buildRows() const;
    // Number of rows before the heading that opens the right column.
    static int splitOf(const std::vector<kivo_launcher::SettingRow>& rows);

    // Rebuilds the window's rows and column split and clears its gamepad
    // focus state; clears settingsDirty.
    void refreshSettings(const kivo_launcher::KiVoWindow& window);

    // Applies a "setting" action: `value` is the editor's text ("true" /
    // "false" for check boxes, the option text for choices).
    SettingOutcome applySetting(std::string_view key, std::string_view value);

    // Set when the page (and the status line) must be rebuilt from the
    // preferences; the controller's pump clears them as it rebuilds.
    bool settingsDirty = true;
    bool statusDirty = false;

    // Option texts of the choice rows; an option's position is its value.
    static QStringList windowModeOptions();
    static QStringList displayModeOptions();
    static QStringList audioConfigOptions();
    static QStringList captureSysKeysOptions();
    static QStringList videoDecoderOptions();
    static QStringList videoCodecOptions();

    // A source text of the settings page through the translation catalogue.
    static QString translateSetting(const char* source);

private:
    bool applyResolution(std::string_view key, const QString& value);

    StreamingPreferences& m_prefs;
    Hooks m_hooks;
};

}
