// System and display properties: the display tables through a provider of
// our own, and the real SDL path on a private Xvfb server.

#include "backend/logcapture.h"
#include "shell/displayprovider.h"
#include "shell/systemproperties.h"
#include "support/xvfb.h"

#include <QMetaObject>
#include <QSignalSpy>
#include <QSysInfo>
#include <QVariant>

#include <SDL.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using backendtest::LogCapture;

namespace {

// One display as the fake provider reports it, written in the tests as brace lists in field order
// {readable, native, usable, modes}. When readable is false, nativeDisplayMode fails for this
// display. The modes list is empty unless a test needs the fastest-mode rule.
struct FakeDisplay {
    bool readable = true;
    DisplayMode native;
    QRect usable;
    QList<DisplayMode> modes;
};

// SystemProperties reads displays only through this provider. Answering from a fixed list lets the
// tests set the display count, the modes, unreadable displays and a video subsystem that will not
// start, without touching SDL.
class FakeDisplays : public DisplayProvider {
public:
    // A false videoWorks makes initVideo fail, so the tests can check what SystemProperties keeps
    // when no display can be read.
    explicit FakeDisplays(QList<FakeDisplay> displays, bool videoWorks = true)
        : m_displays(std::move(displays)), m_videoWorks(videoWorks)
    {
    }
    bool initVideo() override { return m_videoWorks; }
    void quitVideo() override {}
    QString lastError() const override { return QStringLiteral("no video here"); }
    int displayCount() override { return static_cast<int>(m_displays.size()); }
    // An unreadable display returns false before either output is written. The caller therefore
    // sees the failure and nothing else.
    bool nativeDisplayMode(int display, DisplayMode* mode, QRect* usableArea) override
    {
        if (!m_displays[display].readable) {
            return false;
        }
        *mode = m_displays[display].native;
        *usableArea = m_displays[display].usable;
        return true;
    }
    // Returns the listed modes unchanged. The fastest mode that matches the native size may raise
    // the reported refresh rate above the native one.
    QList<DisplayMode> displayModes(int display) override { return m_displays[display].modes; }

private:
    QList<FakeDisplay> m_displays;
    bool m_videoWorks;
};

// Wraps the fake in a unique_ptr, so the SystemProperties instance owns it. Services stays
// default-constructed here, so only the display path is under test.
SystemProperties withDisplays(QList<FakeDisplay> displays, bool videoWorks = true)
{
    return SystemProperties(SystemProperties::Services(), std::make_unique<FakeDisplays>(std::move(displays), videoWorks));
}

// A rate within 2 Hz of 60 or 30 snaps to it: 58 through 62 give 60, and 28 through 32 give 30.
// Rates one step further out stay as they are (57, 63, 27, 33), and so do 144, 75 and 0.
TEST(DisplayTables, RefreshRatesAreRounded)
{
    struct Case {
        int native;
        int expected;
    };
    const Case cases[] = {{144, 144}, {59, 60}, {61, 60}, {58, 60}, {62, 60}, {57, 57}, {63, 63}, {29, 30},
                          {28, 30},   {32, 30}, {27, 27}, {33, 33}, {75, 75}, {0, 0}};
    QList<FakeDisplay> displays;
    for (const Case& c : cases) {
        // Each case gets its own display, so display index i matches case i. The mode list is
        // empty, so the native rate is the only rate that gets rounded.
        displays.append({true, {1920, 1080, c.native}, QRect(0, 0, 1920, 1040), {}});
    }
    const SystemProperties properties = withDisplays(displays);
    for (int i = 0; i < static_cast<int>(std::size(cases)); i++) {
        SCOPED_TRACE(cases[i].native);
        EXPECT_EQ(properties.getRefreshRate(i), cases[i].expected);
        // The static helper must agree with the rate stored in the table for every case.
        EXPECT_EQ(SystemProperties::roundRefreshRate(cases[i].native), cases[i].expected);
    }
}

// Display 0 reports 144 because that is its fastest mode at 1920x1080; the 240 Hz mode is at
// 2560x1440 and is ignored. Display 1 keeps its native 165 because every listed mode is slower. On
// display 2, the listed 59 beats the native 50 and then rounds to 60.
TEST(DisplayTables, FastestModeOfTheNativeSizeCounts)
{
    const SystemProperties properties = withDisplays({
        // A faster mode of another size does not count.
        {true, {1920, 1080, 60}, QRect(0, 0, 1920, 1040),
         {{1920, 1080, 60}, {1920, 1080, 144}, {2560, 1440, 240}, {1920, 1080, 120}}},
        // Slower listed modes leave the native rate.
        {true, {2560, 1440, 165}, QRect(0, 0, 2560, 1400), {{2560, 1440, 60}, {2560, 1440, 59}}},
        // The largest listed rate is rounded too.
        {true, {1280, 720, 50}, QRect(0, 0, 1280, 720), {{1280, 720, 59}}},
    });
    EXPECT_EQ(properties.getRefreshRate(0), 144);
    EXPECT_EQ(properties.getRefreshRate(1), 165);
    EXPECT_EQ(properties.getRefreshRate(2), 60);
}

// Displays above 8192 in width or height lose both rects but keep their refresh rate (cases 1 and
// 4). The unreadable display yields empty rects and rate 0. Case 3 shows that exactly 8192 is
// accepted. It also shows that the safe area keeps its size but moves to the origin, so the offset
// 100,50 is dropped.
TEST(DisplayTables, BoundsAndIndices)
{
    LogCapture log;
    const SystemProperties properties = withDisplays({
        {true, {1920, 1080, 60}, QRect(0, 0, 1920, 1040), {}},
        {true, {8193, 4320, 60}, QRect(0, 0, 8193, 4280), {}}, // above 8K in width
        {false, {}, QRect(), {}},                                 // unreadable
        {true, {7680, 8192, 30}, QRect(100, 50, 7680, 8100), {}}, // at the limit
        {true, {3840, 8200, 60}, QRect(0, 0, 3840, 8200), {}},    // above 8K in height
    });
    struct Case {
        int index;
        QRect native;
        QRect safe;
        int rate;
    };
    // Index 5 equals the display count; together with -1 and 1000 it checks that any index outside
    // the table gives the default values.
    const Case cases[] = {
        {0, QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), 60},
        {1, QRect(), QRect(), 60},
        {2, QRect(), QRect(), 0},
        {3, QRect(0, 0, 7680, 8192), QRect(0, 0, 7680, 8100), 30},
        {4, QRect(), QRect(), 60},
        {5, QRect(), QRect(), 0},
        {-1, QRect(), QRect(), 0},
        {1000, QRect(), QRect(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(properties.getNativeResolution(c.index), c.native);
        EXPECT_EQ(properties.getSafeAreaResolution(c.index), c.safe);
        EXPECT_EQ(properties.getRefreshRate(c.index), c.rate);
    }
    // The rects of a rejected display must be null, not just equal to some empty rect.
    EXPECT_TRUE(properties.getNativeResolution(1).isNull());
}

// The provider holds one display, but video start fails. As a result the table stays empty, and
// the decoder fields keep their defaults as well.
TEST(DisplayTables, NoVideoLeavesDefaults)
{
    const SystemProperties properties = withDisplays({{true, {1920, 1080, 60}, QRect(0, 0, 1920, 1080), {}}}, false);
    EXPECT_TRUE(properties.getNativeResolution(0).isNull());
    EXPECT_EQ(properties.getRefreshRate(0), 0);
    EXPECT_FALSE(properties.hasHardwareAcceleration);
    EXPECT_TRUE(properties.maximumResolution.isEmpty());
}

// refreshDisplays is called by name, so the call only succeeds if it is reachable through the
// meta-object. After the rebuild, index 2 still returns 0: the table holds two displays, not four.
TEST(DisplayTables, RefreshThroughTheMetaObjectRebuildsOnce)
{
    SystemProperties properties = withDisplays({{true, {1920, 1080, 59}, QRect(0, 0, 1920, 1040), {}},
                                                {true, {1280, 1024, 75}, QRect(0, 0, 1280, 1000), {}}});
    ASSERT_TRUE(QMetaObject::invokeMethod(&properties, "refreshDisplays"));
    EXPECT_EQ(properties.getNativeResolution(1), QRect(0, 0, 1280, 1024));
    EXPECT_EQ(properties.getRefreshRate(0), 60);
    EXPECT_EQ(properties.getRefreshRate(1), 75);
    EXPECT_EQ(properties.getRefreshRate(2), 0);
}

TEST(SystemInfo, ArchitectureNamesAndConstants)
{
    struct Case {
        const char* native;
        const char* friendly;
    };
    // Native architecture names map to display names, for example x86_64 to x64 and riscv64 to
    // RISCV64.
    const Case cases[] = {{"i386", "x86"}, {"x86_64", "x64"}, {"arm64", "ARM64"}, {"riscv64", "RISCV64"}};
    for (const Case& c : cases) {
        EXPECT_EQ(SystemProperties::friendlyArchName(QString::fromLatin1(c.native)).toStdString(), c.friendly);
    }
    // The variable is read during construction and cleared right after. The second object
    // therefore sees it unset, and a desktop environment and a browser are reported.
    qputenv("HAS_DESKTOP_ENVIRONMENT", "0");
    const SystemProperties headless = withDisplays({});
    qunsetenv("HAS_DESKTOP_ENVIRONMENT");
    EXPECT_FALSE(headless.hasDesktopEnvironment);
    EXPECT_FALSE(headless.hasBrowser);
    const SystemProperties desktop = withDisplays({});
    EXPECT_TRUE(desktop.hasDesktopEnvironment);
    EXPECT_TRUE(desktop.hasBrowser);
    EXPECT_TRUE(desktop.hasDiscordIntegration);
    EXPECT_EQ(desktop.property("versionString").toString(), QStringLiteral("6.5.27"));
    EXPECT_FALSE(desktop.isWow64); // built for the machine it runs on
    // The display name of the native architecture comes from Qt's current CPU architecture, sent
    // through the same mapping.
    EXPECT_EQ(desktop.friendlyNativeArchName, SystemProperties::friendlyArchName(QSysInfo::currentCpuArchitecture()));
}

// The decoder test's line as the stream program writes it and the launcher
// reads it back from the program's whole output.
TEST(DecoderTestLine, RoundTripsAndRejectsWhatDoesNotReadInFull)
{
    using Support = SystemProperties::DecoderSupport;
    // Each kind must survive formatting and parsing unchanged. An invalid QSize and 0x0 are
    // separate cases: both must come back exactly as written, not merged into one.
    const Support kinds[] = {
        {true, false, true, QSize(3840, 2160)},
        {false, true, false, QSize(1920, 1080)},
        {false, false, false, QSize(0, 0)},
        // No decoder at all: the limit stays invalid.
        {false, false, false, QSize()},
    };
    for (const Support& support : kinds) {
        const QByteArray line = SystemProperties::formatDecoderSupport(support);
        SCOPED_TRACE(line.toStdString());
        EXPECT_TRUE(line.endsWith('\n'));
        // Among other output, the last such line counts.
        const QByteArray output = "decoders hardware=1 full-screen=1 hdr=1 maximum=7x7\nnoise\n" + line + "more\n";
        const std::optional<Support> read = SystemProperties::parseDecoderSupport(output);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->hardwareAcceleration, support.hardwareAcceleration);
        EXPECT_EQ(read->rendererNeedsFullScreen, support.rendererNeedsFullScreen);
        EXPECT_EQ(read->hdr, support.hdr);
        EXPECT_EQ(read->maximumResolution, support.maximumResolution);
    }
    // The exact wire form: four fields in fixed order, 0 or 1 flags, the maximum as WIDTHxHEIGHT,
    // and a closing newline.
    EXPECT_EQ(SystemProperties::formatDecoderSupport({true, false, true, QSize(3840, 2160)}),
              QByteArray("decoders hardware=1 full-screen=0 hdr=1 maximum=3840x2160\n"));

    // Rejected inputs: no line at all, missing fields, a flag that is not 0 or 1, fields out of
    // order, an extra field, a maximum that is not two numbers, a negative or overflowing number,
    // a width above 8192, and a cut-off last line after a complete one.
    const char* const broken[] = {
        "",
        "no result\n",
        "decoders\n",
        "decoders hardware=1 full-screen=0 hdr=1\n",
        "decoders hardware=2 full-screen=0 hdr=1 maximum=0x0\n",
        "decoders hdr=1 full-screen=0 hardware=1 maximum=0x0\n",
        "decoders hardware=1 full-screen=0 hdr=1 maximum=0x0 extra=1\n",
        "decoders hardware=1 full-screen=0 hdr=1 maximum=1920\n",
        "decoders hardware=1 full-screen=0 hdr=1 maximum=1920x1080x1\n",
        "decoders hardware=1 full-screen=0 hdr=1 maximum=axb\n",
        "decoders hardware=1 full-screen=0 hdr=1 maximum=-2x0\n",
        "decoders hardware=1 full-screen=0 hdr=1 maximum=99999999999x1\n",
        "decoders hardware=1 full-screen=0 hdr=1 maximum=8193x1080\n",
        // A cut-off last line hides an earlier complete one.
        "decoders hardware=1 full-screen=0 hdr=1 maximum=0x0\ndecoders hardware=1\n",
    };
    for (const char* output : broken) {
        EXPECT_FALSE(SystemProperties::parseDecoderSupport(QByteArray(output)).has_value()) << output;
    }
}

// The real SDL path on a private Xvfb server.
class SdlDisplays : public ::testing::Test {
protected:
    // Without a private X server, every test in this fixture is skipped instead of failing.
    void SetUp() override
    {
        std::string error;
        if (!m_server.start(error)) {
            GTEST_SKIP() << "no X server: " << error;
        }
        // Points SDL at the private server and forces its X11 driver, so the tests never reach the
        // user's own display.
        qputenv("DISPLAY", m_server.display().toLatin1());
        qputenv("SDL_VIDEODRIVER", "x11");
    }

    // Clears only the driver choice; DISPLAY is left as SetUp set it.
    void TearDown() override { qunsetenv("SDL_VIDEODRIVER"); }

    testx::XvfbServer m_server;
};

TEST_F(SdlDisplays, XvfbScreenAndDecoderTestWindow)
{
    bool probed = false;
    int windowWidth = 0;
    int windowHeight = 0;
    Uint32 windowFlags = 0;
    SystemProperties::Services services;
    // Receives the test window as void*. It records the window's size and flags so the test can
    // check how SystemProperties created the window, then returns a fixed result.
    services.probeDecoderSupport = [&](void* window) {
        probed = true;
        SDL_GetWindowSize(static_cast<SDL_Window*>(window), &windowWidth, &windowHeight);
        windowFlags = SDL_GetWindowFlags(static_cast<SDL_Window*>(window));
        return SystemProperties::DecoderSupport {true, false, true, QSize(3840, 2160)};
    };
    // The text is expected to reach unmappedGamepads unchanged.
    services.listUnmappedControllers = [] { return QStringLiteral("Pad One, Pad Two"); };
    // The platform's Vulkan flag reaches the test window (Mesa's software
    // Vulkan driver serves it here).
    services.extraWindowFlags = SDL_WINDOW_VULKAN;
    {
        // Construction alone runs the whole path: it reads displays, runs the window probe and
        // lists gamepads. The test expects a hidden 1280x720 window that carries the extra Vulkan
        // flag.
        const SystemProperties properties(services);
        EXPECT_TRUE(probed);
        EXPECT_EQ(windowWidth, 1280);
        EXPECT_EQ(windowHeight, 720);
        EXPECT_TRUE(windowFlags & SDL_WINDOW_HIDDEN);
        EXPECT_TRUE(windowFlags & SDL_WINDOW_VULKAN);
        EXPECT_TRUE(properties.hasHardwareAcceleration);
        EXPECT_TRUE(properties.supportsHdr);
        EXPECT_FALSE(properties.rendererAlwaysFullScreen);
        EXPECT_EQ(properties.maximumResolution, QSize(3840, 2160));
        EXPECT_EQ(properties.unmappedGamepads, QStringLiteral("Pad One, Pad Two"));
        // The 1280x1024 screen is the only display, so index 1 is out of range.
        EXPECT_EQ(properties.getNativeResolution(0), QRect(0, 0, 1280, 1024));
        EXPECT_EQ(properties.getSafeAreaResolution(0).size(), QSize(1280, 1024));
        EXPECT_TRUE(properties.getNativeResolution(1).isNull());
        // The test window is gone and the video subsystem shut down again.
        EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    }
}

// A decoder test done elsewhere (by the stream program) needs no test window
// here; its result is taken as it comes, the window probe is not asked.
TEST_F(SdlDisplays, DecoderTestElsewhereMakesNoWindow)
{
    bool probedOnWindow = false;
    int windowsDuringTest = -1;
    SystemProperties::Services services;
    // When the elsewhere probe is set, this probe must not be called. It only records a call that
    // should never happen.
    services.probeDecoderSupport = [&](void*) {
        probedOnWindow = true;
        return SystemProperties::DecoderSupport {};
    };
    // Starting at -2 when video is down means the expected 0 requires both conditions: video is
    // initialized and no window exists.
    services.probeDecoderSupportElsewhere = [&] {
        // SDL's video is up (the displays were read), and no window exists
        // (SDL numbers the windows from 1 again each time its video starts).
        windowsDuringTest = SDL_WasInit(SDL_INIT_VIDEO) != 0 ? 0 : -2;
        // Scans window IDs 1 to 16. Because SDL numbers windows from 1 again each time video
        // starts, any test window created now would be found here.
        for (Uint32 id = 1; id <= 16; id++) {
            windowsDuringTest += SDL_GetWindowFromID(id) != nullptr ? 1 : 0;
        }
        // Differs from the window probe's empty result, so the properties below can only come from
        // this probe.
        return SystemProperties::DecoderSupport {true, true, false, QSize(1920, 1080)};
    };
    {
        const SystemProperties properties(services);
        EXPECT_FALSE(probedOnWindow);
        EXPECT_EQ(windowsDuringTest, 0);
        EXPECT_TRUE(properties.hasHardwareAcceleration);
        EXPECT_TRUE(properties.rendererAlwaysFullScreen);
        EXPECT_FALSE(properties.supportsHdr);
        EXPECT_EQ(properties.maximumResolution, QSize(1920, 1080));
        EXPECT_EQ(properties.getNativeResolution(0), QRect(0, 0, 1280, 1024));
    }
}

// Deferred completion: the constructor leaves the gamepads and the video test
// alone; completeInBackground lists the gamepads on the calling thread, runs
// the test on another one and hands its results over on the object's thread.
TEST_F(SdlDisplays, DeferredCompletionRunsTheTestOnAWorker)
{
    // These are atomics because the probe runs on a worker thread while the main thread reads the
    // values.
    std::atomic<bool> probedElsewhere{false};
    std::atomic<int> probes{0};
    bool listedHere = false;
    const std::thread::id mainThread = std::this_thread::get_id();
    SystemProperties::Services services;
    services.probeDecoderSupport = [&](void*) {
        probes++;
        probedElsewhere = std::this_thread::get_id() != mainThread;
        return SystemProperties::DecoderSupport {true, true, true, QSize(1920, 1080)};
    };
    services.listUnmappedControllers = [&] {
        listedHere = std::this_thread::get_id() == mainThread;
        return QStringLiteral("Pad One");
    };
    {
        // With deferred completion, the constructor reads no displays, runs no probe and lists no
        // gamepads. Every checked value stays at its default until completeInBackground runs.
        SystemProperties properties(services, SystemProperties::Completion::Deferred);
        EXPECT_EQ(probes.load(), 0);
        EXPECT_FALSE(properties.hasHardwareAcceleration);
        EXPECT_TRUE(properties.unmappedGamepads.isEmpty());
        EXPECT_TRUE(properties.getNativeResolution(0).isNull());
        EXPECT_FALSE(properties.videoTestDone());

        QSignalSpy gamepads(&properties, &SystemProperties::unmappedGamepadsChanged);
        QSignalSpy finished(&properties, &SystemProperties::videoTestFinished);
        // Gamepads are listed synchronously on this thread, so their signal has fired before the
        // call returns. The second call must add neither a signal nor a probe.
        properties.completeInBackground();
        properties.completeInBackground(); // once only
        EXPECT_EQ(gamepads.size(), 1);
        EXPECT_TRUE(listedHere);
        EXPECT_EQ(properties.unmappedGamepads, QStringLiteral("Pad One"));
        // Waiting runs the event loop, which lets the worker's queued handover reach the object on
        // its own thread. A 30-second limit keeps a hang from blocking the suite.
        ASSERT_TRUE(finished.wait(30000));
        EXPECT_EQ(finished.size(), 1);
        EXPECT_TRUE(properties.videoTestDone());
        EXPECT_EQ(probes.load(), 1);
        EXPECT_TRUE(probedElsewhere.load());
        // Reading through property() also checks that each result is exposed as a Qt property.
        EXPECT_TRUE(properties.property("hasHardwareAcceleration").toBool());
        EXPECT_TRUE(properties.property("rendererAlwaysFullScreen").toBool());
        EXPECT_TRUE(properties.property("supportsHdr").toBool());
        EXPECT_EQ(properties.property("maximumResolution").toSize(), QSize(1920, 1080));
        // Completion also filled the display table, which was empty right after construction, and
        // shut SDL video down again afterwards.
        EXPECT_EQ(properties.getNativeResolution(0), QRect(0, 0, 1280, 1024));
        EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    }
}

}
