/*
 * Tests StreamingPreferences against a private INI store. They cover defaults from an empty store,
 * a save and reload round trip over every declared property, keys that are never written or always
 * written with a fixed value, normalisation of stored frame rate and bitrate on load, legacy keys,
 * per-account profile groups, change signals on property writes, and the bitrate tables. Each
 * fixture case sends QSettings user and system scope into its own temporary directory. loaded()
 * builds and reloads a fresh instance, so each read sees only what that case stored or saved.
 */
#include "settings/streamingpreferences.h"
#include "support/qt_printers.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Every case gets an empty INI settings store of its own.
class PreferencesTest : public ::testing::Test {
protected:
    // Names, default format and both paths are set before any QSettings is built, so every plain
    // QSettings() in a case opens the INI file in m_dir. System scope goes to a subdirectory of
    // it, so no machine-wide values can reach an "empty" store.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("KivoTest"));
        QCoreApplication::setApplicationName(QStringLiteral("Preferences"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, m_dir.path() + QStringLiteral("/system"));
    }

    // Builds a fresh object and reads the store into it, so each call sees only what was last
    // written.
    static std::unique_ptr<StreamingPreferences> loaded()
    {
        auto prefs = std::make_unique<StreamingPreferences>();
        prefs->reload();
        return prefs;
    }

    // One spy for every signal the class declares.
    static std::vector<std::unique_ptr<QSignalSpy>> spyOnAllSignals(StreamingPreferences* prefs)
    {
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        const QMetaObject* meta = prefs->metaObject();
        // Starting at methodOffset skips QObject's own methods, so only signals declared by the
        // class are spied on.
        for (int i = meta->methodOffset(); i < meta->methodCount(); i++) {
            if (meta->method(i).methodType() == QMetaMethod::Signal) {
                spies.push_back(std::make_unique<QSignalSpy>(prefs, meta->method(i)));
            }
        }
        return spies;
    }

    // Adds up the emissions of all spies; 0 means none of the declared signals fired.
    static int emitted(const std::vector<std::unique_ptr<QSignalSpy>>& spies)
    {
        int total = 0;
        for (const auto& spy : spies) {
            total += int(spy->count());
        }
        return total;
    }

    QTemporaryDir m_dir;
};

TEST_F(PreferencesTest, EmptyStoreGivesTheDefaults)
{
    auto prefs = loaded();
    EXPECT_EQ(prefs->width, 1920);
    EXPECT_EQ(prefs->height, 1080);
    EXPECT_EQ(prefs->fps, 60);
    EXPECT_EQ(prefs->bitrateKbps, 5000);
    EXPECT_EQ(prefs->windowMode, StreamingPreferences::WM_WINDOWED);
    EXPECT_EQ(prefs->uiDisplayMode, StreamingPreferences::UI_WINDOWED);
    EXPECT_EQ(prefs->audioConfig, StreamingPreferences::AC_STEREO);
    EXPECT_EQ(prefs->videoCodecConfig, StreamingPreferences::VCC_AUTO);
    EXPECT_EQ(prefs->videoDecoderSelection, StreamingPreferences::VDS_AUTO);
    EXPECT_EQ(prefs->captureSysKeysMode, StreamingPreferences::CSK_OFF);
    EXPECT_EQ(prefs->language, StreamingPreferences::LANG_AUTO);
    EXPECT_EQ(prefs->packetSize, 0);
    EXPECT_TRUE(prefs->enableVsync);
    EXPECT_TRUE(prefs->absoluteMouseMode);
    EXPECT_TRUE(prefs->muteOnFocusLoss);
    EXPECT_TRUE(prefs->keepAwake);
    EXPECT_FALSE(prefs->framePacing);
    EXPECT_FALSE(prefs->enableHdr);
    EXPECT_FALSE(prefs->strictVirtualUsb);
}

TEST_F(PreferencesTest, SaveThenLoadRoundTrips)
{
    auto prefs = loaded();
    prefs->width = 1280;
    prefs->height = 720;
    prefs->fps = 30;
    prefs->bitrateKbps = 4000; // the automatic value for 720p at 30 fps
    prefs->unlockBitrate = true;
    prefs->enableVsync = false;
    prefs->gameOptimizations = false;
    prefs->playAudioOnHost = true;
    prefs->multiController = false;
    prefs->enableMdns = false;
    prefs->quitAppAfter = true;
    prefs->absoluteMouseMode = false;
    prefs->absoluteTouchMode = false;
    prefs->framePacing = true;
    prefs->connectionWarnings = false;
    prefs->richPresence = false;
    prefs->gamepadMouse = false;
    prefs->detectNetworkBlocking = false;
    prefs->showPerformanceOverlay = true;
    prefs->swapMouseButtons = true;
    prefs->muteOnFocusLoss = false;
    prefs->backgroundGamepad = true;
    prefs->reverseScrollDirection = true;
    prefs->swapFaceButtons = true;
    prefs->keepAwake = false;
    prefs->packetSize = 1392;
    prefs->audioConfig = StreamingPreferences::AC_71_SURROUND;
    prefs->videoCodecConfig = StreamingPreferences::VCC_FORCE_AV1;
    prefs->enableHdr = true;
    prefs->videoDecoderSelection = StreamingPreferences::VDS_FORCE_SOFTWARE;
    prefs->windowMode = StreamingPreferences::WM_FULLSCREEN_DESKTOP;
    prefs->uiDisplayMode = StreamingPreferences::UI_FULLSCREEN;
    prefs->language = StreamingPreferences::LANG_ET;
    prefs->captureSysKeysMode = StreamingPreferences::CSK_ALWAYS;
    prefs->forceUsbIpInput = true;
    prefs->strictVirtualUsb = true;
    prefs->alwaysOnTop = true;
    prefs->save();

    auto again = loaded();
    const QMetaObject* meta = prefs->metaObject();
    // Every property the class itself declares is compared by name. A newly added property that
    // does not round trip fails here with its name.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); i++) {
        const QMetaProperty property = meta->property(i);
        EXPECT_EQ(property.read(again.get()), property.read(prefs.get())) << property.name();
    }
    EXPECT_EQ(again->packetSize, 1392);
}

TEST_F(PreferencesTest, KeysThatAreNeverSavedOrSavedFixed)
{
    auto prefs = loaded();
    prefs->enableYUV444 = true;
    prefs->save();

    QSettings settings;
    // A true 4:4:4 choice is saved as false, defaultver is always written as 3, and the listed
    // keys are never written.
    EXPECT_EQ(settings.value("yuv444").toBool(), false);
    EXPECT_EQ(settings.value("defaultver").toInt(), 3);
    for (const char* key : {"fullscreen", "startwindowed", "recommendedFullScreenMode", "lineageClassicAccount"}) {
        EXPECT_FALSE(settings.contains(key)) << key;
    }
    // 4:4:4 is never loaded either.
    settings.setValue("yuv444", true);
    settings.sync();
    // A true written into the store by hand still loads as false.
    EXPECT_FALSE(loaded()->enableYUV444);
}

TEST_F(PreferencesTest, StoredValuesAreNormalisedOnLoad)
{
    struct Case {
        const char* name;
        QVariantMap stored;
        int fps;
        int bitrate;
    };
    // 45 fps is unsupported and becomes 60. 7777 at 30 fps is replaced by the 1080p30 automatic
    // 8000. 10000 is a 60 fps preset, so at 30 fps it also becomes 8000. 16000 at 720p60 stays as
    // the 1080p value. Non-numbers fall back to 60 fps and the 1080p60 table value 16000.
    const Case cases[] = {
        {"unsupported frame rate", {{"fps", 45}}, 60, 5000},
        {"supported frame rate", {{"fps", 20}, {"bitrate", 5000}}, 20, 5000},
        {"bitrate neither preset nor automatic", {{"fps", 30}, {"bitrate", 7777}}, 30, 8000},
        {"60 fps preset", {{"fps", 60}, {"bitrate", 15000}}, 60, 15000},
        {"60 fps preset at 30 fps", {{"fps", 30}, {"bitrate", 10000}}, 30, 8000},
        {"automatic of the stored size", {{"width", 1280}, {"height", 720}, {"fps", 60}, {"bitrate", 8000}}, 60, 8000},
        {"1080p value at a smaller size", {{"width", 1280}, {"height", 720}, {"fps", 60}, {"bitrate", 16000}}, 60, 16000},
        {"not a number", {{"fps", "abc"}, {"bitrate", "xyz"}}, 60, 16000},
    };
    for (const Case& c : cases) {
        {
            QSettings settings;
            // Clearing removes the previous row's keys so rows do not affect each other.
            settings.clear();
            for (auto it = c.stored.begin(); it != c.stored.end(); ++it) {
                settings.setValue(it.key(), it.value());
            }
        }
        auto prefs = loaded();
        EXPECT_EQ(prefs->fps, c.fps) << c.name;
        EXPECT_EQ(prefs->bitrateKbps, c.bitrate) << c.name;
    }
}

TEST_F(PreferencesTest, LegacyValuesAndDefaultsOfReadOnlyKeys)
{
    {
        QSettings settings;
        settings.setValue("videocfg", 3);
        settings.setValue("startwindowed", false);
        settings.setValue("fullscreen", false);
    }
    auto prefs = loaded();
    // The legacy codec value 3 loads as automatic codec with HDR on. startwindowed false loads as
    // the maximized UI, and fullscreen false as windowed.
    EXPECT_EQ(prefs->videoCodecConfig, StreamingPreferences::VCC_AUTO);
    EXPECT_TRUE(prefs->enableHdr);
    EXPECT_EQ(prefs->uiDisplayMode, StreamingPreferences::UI_MAXIMIZED);
    EXPECT_EQ(prefs->windowMode, StreamingPreferences::WM_WINDOWED);
    prefs->save();
    // Saving rewrites the legacy value in the new form: codec 0 with a separate hdr key.
    EXPECT_EQ(QSettings().value("videocfg").toInt(), 0);
    EXPECT_TRUE(QSettings().value("hdr").toBool());
}

TEST_F(PreferencesTest, AccountProfileKeepsItsOwnFrameRateAndBitrate)
{
    {
        QSettings settings;
        settings.setValue("fps", 20);
        settings.setValue("bitrate", 5000);
    }
    auto prefs = loaded();
    // The spies are attached after the first load. The final check shows that account switches,
    // save and reload emit none of the declared signals.
    const auto spies = spyOnAllSignals(prefs.get());

    const QString account = QStringLiteral("김 user/1");
    // The account is percent-encoded as UTF-8: 김 becomes %EA%B9%80, a space %20 and a slash %2F.
    // Because of this the slash cannot open a nested group, as checked further down.
    EXPECT_EQ(StreamingPreferences::profileGroup(account),
              QStringLiteral("lineageClassic/%EA%B9%80%20user%2F1/"));
    prefs->setLineageClassicAccount(account);
    // A profile with nothing stored starts at 30 fps with the 1080p30 automatic bitrate, not the
    // global 20 fps.
    EXPECT_EQ(prefs->fps, 30); // profile default
    EXPECT_EQ(prefs->bitrateKbps, 8000); // automatic for 1080p at 30 fps
    prefs->fps = 60;
    prefs->bitrateKbps = 10000;
    prefs->save();
    {
        QSettings settings;
        EXPECT_EQ(settings.value("fps").toInt(), 20); // global keys untouched
        EXPECT_EQ(settings.value("bitrate").toInt(), 5000);
        EXPECT_EQ(settings.value(StreamingPreferences::profileGroup(account) + "fps").toInt(), 60);
        EXPECT_EQ(settings.value(StreamingPreferences::profileGroup(account) + "bitrate").toInt(), 10000);
        EXPECT_FALSE(settings.childGroups().contains(QStringLiteral("user")));
    }

    // An empty account switches back to the global keys, which still hold 20 fps and 5000 kbps.
    prefs->setLineageClassicAccount(QString());
    EXPECT_EQ(prefs->fps, 20);
    EXPECT_EQ(prefs->bitrateKbps, 5000);
    prefs->setLineageClassicAccount(account);
    EXPECT_EQ(prefs->fps, 60);
    EXPECT_EQ(prefs->bitrateKbps, 10000);
    prefs->save();
    prefs->reload();
    EXPECT_EQ(emitted(spies), 0);
}

TEST_F(PreferencesTest, PropertyWritesEmitTheirChangeSignal)
{
    auto prefs = loaded();
    QSignalSpy display(prefs.get(), &StreamingPreferences::displayModeChanged);
    QSignalSpy mouse(prefs.get(), &StreamingPreferences::mouseButtonsChanged);
    // Writing fps emits displayModeChanged. Writing the same value again emits nothing more.
    EXPECT_TRUE(prefs->setProperty("fps", 30));
    EXPECT_TRUE(prefs->setProperty("fps", 30)); // unchanged: no second signal
    EXPECT_TRUE(prefs->setProperty("swapMouseButtons", true));
    EXPECT_EQ(display.count(), 1);
    EXPECT_EQ(mouse.count(), 1);
    // setProperty returns false here, so recommendedFullScreenMode cannot be written as a
    // property.
    EXPECT_FALSE(prefs->setProperty("recommendedFullScreenMode", StreamingPreferences::WM_FULLSCREEN));
}

TEST(BitrateDefaults, DefaultBitrateTable)
{
    struct Case {
        int width, height, fps;
        bool yuv444;
        int kbps;
    };
    // 4:4:4 doubles the 1080p60 value from 16000 to 32000. 4K60 and 8K60 both give 64000, and 0
    // fps gives 0.
    const Case cases[] = {
        {1920, 1080, 30, false, 8000},  {1920, 1080, 60, false, 16000}, {1920, 1080, 20, false, 5000},
        {1280, 720, 60, false, 8000},   {3840, 2160, 60, false, 64000}, {1600, 900, 60, false, 12000},
        {1920, 1080, 120, false, 23000}, {1920, 1080, 144, false, 25000}, {640, 360, 30, false, 1000},
        {320, 240, 60, false, 2000},    {7680, 4320, 60, false, 64000}, {1920, 1080, 60, true, 32000},
        {1920, 1080, 0, false, 0},      {2560, 1440, 30, false, 16000}, {854, 480, 30, false, 2000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamingPreferences::getDefaultBitrate(c.width, c.height, c.fps, c.yuv444), c.kbps)
            << c.width << "x" << c.height << "@" << c.fps << (c.yuv444 ? " 4:4:4" : "");
    }
}

TEST(BitrateDefaults, AutomaticAndSupportedValues)
{
    // 4K60 gives the same automatic value as 1080p60. A zero width or height falls back to the
    // 1080p figures: 16000 at 60 fps and 8000 at 30, where 720p30 would give 4000.
    EXPECT_EQ(StreamingPreferences::getAutomaticBitrate(3840, 2160, 60), 16000);
    EXPECT_EQ(StreamingPreferences::getAutomaticBitrate(1280, 720, 60), 8000);
    EXPECT_EQ(StreamingPreferences::getAutomaticBitrate(0, 1080, 60), 16000);
    EXPECT_EQ(StreamingPreferences::getAutomaticBitrate(1280, 0, 30), 8000);

    EXPECT_TRUE(StreamingPreferences::isSupportedBitrate(1920, 1080, 30, 5000));
    EXPECT_TRUE(StreamingPreferences::isSupportedBitrate(1920, 1080, 60, 10000));
    EXPECT_FALSE(StreamingPreferences::isSupportedBitrate(1920, 1080, 30, 10000));
    EXPECT_FALSE(StreamingPreferences::isSupportedBitrate(1920, 1080, 20, 15000));
    // The 1080p value is also accepted at a smaller size, while 12000 at 720p60 is not.
    EXPECT_TRUE(StreamingPreferences::isSupportedBitrate(1280, 720, 60, 16000)); // the 1080p value
    EXPECT_FALSE(StreamingPreferences::isSupportedBitrate(1280, 720, 60, 12000));

    for (int fps : {0, 19, 25, 59, 61, 120}) {
        EXPECT_FALSE(StreamingPreferences::isSupportedFps(fps)) << fps;
    }
    for (int fps : {20, 30, 60}) {
        EXPECT_TRUE(StreamingPreferences::isSupportedFps(fps)) << fps;
    }

    StreamingPreferences prefs;
    prefs.fps = 30;
    prefs.bitrateKbps = 10000;
    prefs.enableYUV444 = true;
    // 10000 is not supported at 1080p30, so it is replaced by the automatic 8000, and normalising
    // also switches 4:4:4 off.
    prefs.normalizeFpsAndBitrate();
    EXPECT_EQ(prefs.bitrateKbps, 8000);
    EXPECT_FALSE(prefs.enableYUV444);
}

}
