// The launcher's description of the machine, completed once its loop runs:
// the decoder test on a hidden window of a private Xvfb server (through a
// probe of the test's own, and for real, where only software decoders exist:
// by the stream program of this build, whose log lines join the launcher's)
// and the gamepads without a mapping (SDL virtual joysticks), as the
// start-up warnings they lead to.

#include "frontendtestsupport.h"
#include "platform/executable.h"
#include "shell/systemproperties.h"
#include "support/sdllogcapture.h"
#include "support/xvfb.h"

#include <QDir>
#include <QSettings>
#include <QSignalSpy>

#include <SDL.h>

namespace {

using testsupport::SdlLogCapture;

class MachineTestsTest : public FrontendTest {
protected:
    void SetUp() override
    {
        const std::string missing = testx::startDisplay(m_xvfb, m_x);
        ASSERT_TRUE(missing.empty()) << missing;
        qputenv("DISPLAY", m_xvfb.display().toUtf8());
        qputenv("SDL_VIDEODRIVER", "x11");
        // Virtual joysticks live as long as the joystick subsystem does.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
        QSettings().remove(QStringLiteral("gcmapping"));
        platform::setStreamProgram(QStringLiteral(KIVO_STREAM_PROGRAM));
        FrontendTest::SetUp();
        ASSERT_FALSE(probe->systemProperties->isWow64) << "the emulation notice would hide the decoder warning";
    }

    void TearDown() override
    {
        FrontendTest::TearDown();
        for (int index = SDL_NumJoysticks() - 1; index >= 0; index--) {
            if (SDL_JoystickIsVirtual(index)) {
                SDL_JoystickDetachVirtual(index);
            }
        }
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        qunsetenv("SDL_VIDEODRIVER");
        platform::setStreamProgram(QString());
    }

    // A joystick that looks like a game controller (6 axes, 12 buttons, a
    // hat) and that SDL maps only when given a mapping; returns its GUID.
    static QString attachPad(const char* name)
    {
        SDL_VirtualJoystickDesc desc;
        SDL_zero(desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
        desc.naxes = 6;
        desc.nbuttons = 12;
        desc.nhats = 1;
        desc.vendor_id = 0x1234;
        desc.product_id = 0x5678;
        desc.name = name;
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        char guid[64] = {};
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
        return QString::fromLatin1(guid);
    }

    // Runs the deferred completion as the first loop turn does and waits
    // for the decoder test's end; the queued dialogs' kinds before it go to
    // `before`.
    bool completeMachineTests(QStringList* before)
    {
        QSignalSpy finished(probe->systemProperties, &SystemProperties::videoTestFinished);
        probe->startMachineTests();
        *before = queuedKinds();
        return finished.wait(120000);
    }

    void restartFrontend()
    {
        probe.reset();
        frontend.reset();
        frontend = std::make_unique<SlintFrontend>(*network);
        probe = std::make_unique<SlintFrontendProbe>(*frontend);
    }

    testx::XvfbServer m_xvfb;
    std::unique_ptr<testx::XClient> m_x;
};

TEST_F(MachineTestsTest, TheDecoderWarningFollowsWhatTheProbeFound)
{
    struct Case {
        const char* name;
        bool hardware;
        bool warned;
    };
    const Case cases[] = {
        {"software decoders only", false, true},
        {"a hardware decoder (VA-API on a render node)", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restartFrontend();
        bool probedOnWindow = false;
        SystemProperties::Services services;
        services.probeDecoderSupport = [&](void* window) {
            probedOnWindow = window != nullptr;
            return SystemProperties::DecoderSupport {c.hardware, false, c.hardware, QSize(0, 0)};
        };
        delete probe->systemProperties;
        probe->systemProperties = new SystemProperties(services, SystemProperties::Completion::Deferred);
        probe->settingsDirty = false;

        QStringList before;
        ASSERT_TRUE(completeMachineTests(&before));
        EXPECT_TRUE(before.isEmpty()) << "nothing is shown before the test has ended";
        EXPECT_TRUE(probedOnWindow);
        EXPECT_EQ(queuedKinds().contains(QStringLiteral("hwdecoder")), c.warned) << queuedKinds().join(u',').toStdString();
        EXPECT_EQ(probe->systemProperties->property("supportsHdr").toBool(), c.hardware);
        EXPECT_TRUE(probe->settingsDirty) << "the HDR setting's help follows the test";
    }
}

TEST_F(MachineTestsTest, TheRealTestFindsTheSoftwareDecoderAndTheUnmappedPad)
{
    const bool renderNode =
        !QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty();
    struct Case {
        const char* name;
        const char* pad;
        bool saveMapping;
        bool warned;
    };
    const Case cases[] = {
        {"a pad without a mapping", "Unmapped Test Pad", false, true},
        {"a pad with a saved mapping", "Mapped Test Pad", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString guid = attachPad(c.pad);
        if (c.saveMapping) {
            QSettings settings;
            settings.beginWriteArray(QStringLiteral("gcmapping"));
            settings.setArrayIndex(0);
            settings.setValue(QStringLiteral("guid"), guid);
            settings.setValue(QStringLiteral("mapping"),
                              QLatin1String(c.pad) + QStringLiteral(",a:b0,b:b1,x:b2,y:b3,leftx:a0,lefty:a1,"));
            settings.endArray();
        }
        restartFrontend();
        SdlLogCapture log;

        QStringList before;
        ASSERT_TRUE(completeMachineTests(&before));
        EXPECT_FALSE(before.contains(QStringLiteral("hwdecoder")));
        // The decoders were really tried, by the stream program on its test
        // window; its lines came over.
        EXPECT_TRUE(log.contains(QStringLiteral("Decoder test: ")));
        EXPECT_TRUE(log.contains(QStringLiteral("FFmpeg-based video decoder chosen")));
        EXPECT_FALSE(log.contains(QStringLiteral("Failed to find ANY working")));
        const bool hardware = probe->systemProperties->property("hasHardwareAcceleration").toBool();
        if (!renderNode) {
            EXPECT_FALSE(hardware) << "no render node, yet a hardware decoder";
        }
        const QStringList kinds = queuedKinds();
        EXPECT_EQ(kinds.contains(QStringLiteral("hwdecoder")), !hardware) << kinds.join(u',').toStdString();
        EXPECT_EQ(kinds.contains(QStringLiteral("gamepad")), c.warned) << kinds.join(u',').toStdString();
        const QString unmapped = probe->systemProperties->property("unmappedGamepads").toString();
        EXPECT_EQ(unmapped.contains(QLatin1String(c.pad)), c.warned) << unmapped.toStdString();
        if (c.warned) {
            EXPECT_TRUE(probe->dialogQueue.back().title.endsWith(QLatin1String(c.pad)));
        }
    }
}

}
