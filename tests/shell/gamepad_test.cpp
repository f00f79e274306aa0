// The saved gamepad mappings and gamepad navigation, on SDL's virtual
// joysticks.

#include "settings/streamingpreferences.h"
#include "shell/datapaths.h"
#include "shell/gamepadkeynavigation.h"
#include "shell/gamepadmappingstore.h"
#include "support/sdllogcapture.h"

#include <QFile>
#include <QMutex>
#include <QSettings>
#include <QStringList>

#include <SDL.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::SdlLogCapture;

class MappingStore : public testing::Test {
protected:
    // Each test starts with empty settings, no mapping hint, no cached database and the game
    // controller subsystem initialized. TearDown quits the subsystem.
    void SetUp() override
    {
        QSettings settings;
        settings.clear();
        // The one database download of the process goes nowhere.
        settings.setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));
        // With an empty hint, only saved entries reach the store unless a case sets hint lines of
        // its own.
        SDL_SetHint(SDL_HINT_GAMECONTROLLERCONFIG, "");
        DataPaths::removeCacheFile(QStringLiteral("gamecontrollerdb.txt"));
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
    void TearDown() override { SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER); }

    // Writes the entries to the settings array gcmapping, under the keys guid and mapping, in list
    // order. Duplicate GUIDs are written as they are, so tests can check which one wins.
    static void saveArray(const QList<QPair<QString, QString>>& entries)
    {
        QSettings settings;
        settings.beginWriteArray(QStringLiteral("gcmapping"));
        for (int i = 0; i < entries.size(); i++) {
            settings.setArrayIndex(i);
            settings.setValue(QStringLiteral("guid"), entries[i].first);
            settings.setValue(QStringLiteral("mapping"), entries[i].second);
        }
        settings.endArray();
    }
    // Reads the same array back in stored order, to check what the store wrote.
    static QList<QPair<QString, QString>> readArray()
    {
        QList<QPair<QString, QString>> result;
        QSettings settings;
        const int n = settings.beginReadArray(QStringLiteral("gcmapping"));
        for (int i = 0; i < n; i++) {
            settings.setArrayIndex(i);
            result.append({settings.value(QStringLiteral("guid")).toString(),
                           settings.value(QStringLiteral("mapping")).toString()});
        }
        settings.endArray();
        return result;
    }
};

// GUIDs of 32 hex digits; A sorts before B.
const QString kGuidA = QStringLiteral("03000000aa0000000100000000000000");
const QString kGuidB = QStringLiteral("03000000bb0000000200000000000000");
// Mapping texts without a GUID: a name followed by button and axis bindings, each ending in a
// comma.
const QString kPadA = QStringLiteral("Pad A,a:b0,b:b1,x:b2,y:b3,leftx:a0,lefty:a1,");
const QString kPadB = QStringLiteral("Pad B,a:b1,b:b0,leftx:a0,lefty:a1,");

TEST_F(MappingStore, SavedEntriesAndHintLinesMergeInGuidOrder)
{
    struct Case {
        const char* name;
        QList<QPair<QString, QString>> saved;
        QByteArray hint;
        QList<QPair<QString, QString>> expected;
    };
    // A hint is split into lines. The text before a line's first comma is the GUID and the rest is
    // the mapping; blank and trailing empty lines add nothing. The results come out sorted by
    // GUID. A hint line replaces a saved entry with the same GUID, and of two saved entries with
    // one GUID the later one is kept.
    const Case cases[] = {
        {"hint line becomes an entry", {}, (kGuidA + QLatin1Char(',') + kPadA).toLatin1(), {{kGuidA, kPadA}}},
        {"line without a comma has an empty mapping", {}, "justaguid\n", {{QStringLiteral("justaguid"), QString()}}},
        {"hint replaces the saved entry of its GUID",
         {{kGuidA, QStringLiteral("Old,a:b5,")}},
         (kGuidA + QLatin1Char(',') + kPadA + QStringLiteral("\n\n")).toLatin1(),
         {{kGuidA, kPadA}}},
        {"GUID order, not insertion order",
         {{kGuidB, kPadB}, {kGuidA, kPadA}},
         "",
         {{kGuidA, kPadA}, {kGuidB, kPadB}}},
        {"later saved element wins", {{kGuidA, QStringLiteral("First,")}, {kGuidA, kPadA}}, "", {{kGuidA, kPadA}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store writes its merged list back, so without this removal the previous case's
        // result would join this case's saved entries.
        QSettings().remove(QStringLiteral("gcmapping"));
        saveArray(c.saved);
        SDL_SetHint(SDL_HINT_GAMECONTROLLERCONFIG, c.hint.constData());
        GamepadMappingStore store;
        QList<QPair<QString, QString>> got;
        for (const UserGamepadMapping& m : store.userMappings()) {
            got.append({m.guid, m.mapping});
        }
        EXPECT_EQ(got, c.expected);
        // The constructor stores the merged list.
        EXPECT_EQ(readArray(), c.expected);
    }
}

void writeCachedDatabase(const QByteArray& content)
{
    // Stores `content` as the cached download, which loadIntoSdl takes in place of the shipped
    // database.
    DataPaths::storeCacheFile(QStringLiteral("gamecontrollerdb.txt"), content);
}

bool cachedDatabaseExists()
{
    return DataPaths::statCacheFile(QStringLiteral("gamecontrollerdb.txt")).exists();
}

TEST_F(MappingStore, DatabaseLoadAndRejectedCopiesDeleted)
{
    // SDL takes the lines of its own platform from a database file.
    const QByteArray database = "# test database\n"
                                "03000000cc0000000300000000000000,Pad C,a:b0,b:b1,leftx:a0,lefty:a1,platform:Linux,\n"
                                "03000000dd0000000400000000000000,Pad D,a:b0,b:b1,leftx:a0,lefty:a1,platform:Linux,\n"
                                "03000000ff0000000600000000000000,Pad F,a:b0,b:b1,platform:Windows,\n";
    // Only the two lines marked Linux are expected to load, which gives the count of 2. The
    // Windows line is left out.
    writeCachedDatabase(database);
    {
        SdlLogCapture log;
        GamepadMappingStore().loadIntoSdl();
        EXPECT_TRUE(log.contains(QStringLiteral("Loaded 2 new gamepad mappings"))) << log.all().toStdString();
        // A copy that added mappings stays in the cache.
        EXPECT_TRUE(cachedDatabaseExists());
        char* mapping = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString("03000000cc0000000300000000000000"));
        EXPECT_NE(mapping, nullptr);
        SDL_free(mapping);
    }
    {
        // Everything in it is known already: nothing new, the cached copy goes.
        SdlLogCapture log;
        // SDL still holds both mappings, because the subsystem is quit only in TearDown. Loading
        // the same file again adds 0, and the store deletes the copy.
        GamepadMappingStore().loadIntoSdl();
        EXPECT_TRUE(log.contains(QStringLiteral("0 new mappings found in gamecontrollerdb.txt. Is it corrupt?")))
            << log.all().toStdString();
        EXPECT_FALSE(cachedDatabaseExists());
    }
    {
        writeCachedDatabase("this is not a mapping database\n");
        SdlLogCapture log;
        GamepadMappingStore().loadIntoSdl();
        // Text with no mapping lines may produce either message, but the copy must be deleted
        // either way.
        EXPECT_TRUE(log.contains(QStringLiteral("Is it corrupt?")) || log.contains(QStringLiteral("Error loading")))
            << log.all().toStdString();
        EXPECT_FALSE(cachedDatabaseExists());
    }
}

// The first Linux line of the shipped database whose GUID SDL has no mapping
// for yet; empty when there is none.
QByteArray firstUnknownShippedGuid()
{
    // Reads the shipped database from the Qt resources. If it cannot be opened the result is
    // empty, and the calling test fails its assertion.
    QFile shipped(QStringLiteral(":/data/gamecontrollerdb.txt"));
    if (!shipped.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    while (!shipped.atEnd()) {
        const QByteArray line = shipped.readLine().trimmed();
        // Comment lines and other platforms' lines are skipped. The GUID is everything before the
        // first comma.
        if (line.startsWith('#') || !line.contains("platform:Linux,")) {
            continue;
        }
        const QByteArray guid = line.left(line.indexOf(','));
        // SDL returns a newly allocated mapping string, freed here at once, or null when it has no
        // mapping for the GUID.
        char* known = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(guid.constData()));
        SDL_free(known);
        if (known == nullptr) {
            return guid;
        }
    }
    return QByteArray();
}

bool sdlKnowsGuid(const QByteArray& guid)
{
    char* mapping = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(guid.constData()));
    SDL_free(mapping);
    // True when SDL has a mapping for `guid`; the returned string is freed.
    return mapping != nullptr;
}

TEST_F(MappingStore, ShippedDatabaseIsTheFallbackOfADownloadedCopy)
{
    // Found before anything is loaded, so the GUID is unknown to SDL's built-in mappings and only
    // the shipped file could add it.
    const QByteArray shippedOnly = firstUnknownShippedGuid();
    ASSERT_FALSE(shippedOnly.isEmpty()) << "the program ships no database with mappings SDL lacks";

    // A downloaded copy wins over the shipped one.
    writeCachedDatabase("03000000ab0000000700000000000000,Pad G,a:b0,b:b1,leftx:a0,lefty:a1,platform:Linux,\n");
    {
        SdlLogCapture log;
        GamepadMappingStore().loadIntoSdl();
        EXPECT_TRUE(log.contains(QStringLiteral("Loaded 1 new gamepad mappings"))) << log.all().toStdString();
        EXPECT_TRUE(sdlKnowsGuid("03000000ab0000000700000000000000"));
        // Loading the cached copy leaves the shipped one unread, so its GUID stays unknown.
        EXPECT_FALSE(sdlKnowsGuid(shippedOnly));
    }

    // With an empty cache the shipped copy loads.
    DataPaths::removeCacheFile(QStringLiteral("gamecontrollerdb.txt"));
    SdlLogCapture log;
    GamepadMappingStore().loadIntoSdl();
    EXPECT_FALSE(log.contains(QStringLiteral("Unable to load gamepad mapping file"))) << log.all().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("new gamepad mappings"))) << log.all().toStdString();
    EXPECT_TRUE(sdlKnowsGuid(shippedOnly)) << shippedOnly.constData();
    // Loading the shipped copy does not create a cached one.
    EXPECT_FALSE(cachedDatabaseExists());
}

TEST_F(MappingStore, UserMappingsAreAddedAfterTheDatabase)
{
    const QString guid = QStringLiteral("03000000ee0000000500000000000000");
    // The second entry's GUID has no comma, and its mapping is empty.
    saveArray({{guid, QStringLiteral("Pad E,a:b3,b:b2,leftx:a0,lefty:a1,")}, {QStringLiteral("nocomma"), QString()}});
    SdlLogCapture log;
    GamepadMappingStore().loadIntoSdl();
    // The log line shows the text handed to SDL: the GUID, a comma, then the saved mapping.
    EXPECT_TRUE(log.contains(QStringLiteral("Loaded saved user mapping: ") + guid + QStringLiteral(",Pad E,")))
        << log.all().toStdString();
    // An entry without a mapping reaches SDL as an empty text and is refused.
    EXPECT_TRUE(log.contains(QStringLiteral("Unable to add mapping: "))) << log.all().toStdString();
    char* mapping = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(guid.toLatin1().constData()));
    ASSERT_NE(mapping, nullptr);
    // SDL holds the saved binding a:b3 for this GUID.
    EXPECT_TRUE(QString::fromUtf8(mapping).contains(QStringLiteral("a:b3")));
    SDL_free(mapping);
}

// --- Navigation ---

class RecordingSink : public GamepadKeySink {
public:
    // Records every key sent, with its press state, in arrival order.
    void dispatchKey(const QString& text, bool pressed) override { keys.append({text, pressed}); }
    QList<QPair<QString, bool>> keys;
};

using Nav = SdlGamepadKeyNavigation;

// Each test builds its own navigation against virtual pads. TearDown destroys the navigation
// before closing the joysticks, then detaches the virtual ones from the highest index down, so the
// lower indexes still to visit keep pointing at the same devices.
class Navigation : public testing::Test {
protected:
    void SetUp() override
    {
        // Only the saved mappings are removed here; the download address goes to an unreachable
        // loopback port, as in MappingStore.
        QSettings().remove(QStringLiteral("gcmapping"));
        QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
    void TearDown() override
    {
        m_nav.reset();
        for (SDL_Joystick* joystick : m_joysticks) {
            SDL_JoystickClose(joystick);
        }
        for (int index = SDL_NumJoysticks() - 1; index >= 0; index--) {
            if (SDL_JoystickIsVirtual(index)) {
                SDL_JoystickDetachVirtual(index);
            }
        }
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    // A virtual game controller; returns its joystick handle (for setting
    // buttons and axes).
    SDL_Joystick* attachPad()
    {
        SDL_VirtualJoystickDesc desc;
        SDL_zero(desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        // Typed as a game controller and given every controller axis and button, so SDL opens it
        // as a game controller with the standard layout.
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Virtual Pad";
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        SDL_Joystick* joystick = SDL_JoystickOpen(index);
        EXPECT_NE(joystick, nullptr) << SDL_GetError();
        // Kept so that TearDown can close it.
        m_joysticks.append(joystick);
        return joystick;
    }

    void makeNav(bool swap = false)
    {
        // The swap preference is read into a fresh navigation. The callback records each key
        // offered to it and reports it consumed only when it is listed in m_consume.
        m_preferences.swapFaceButtons = swap;
        m_nav = std::make_unique<Nav>(&m_preferences);
        m_nav->setSlintWindow(&m_sink, [this](QEvent::Type, Qt::Key key, Qt::KeyboardModifiers) {
            m_offered.append(key);
            return m_consume.contains(key);
        });
    }

    // Presses and releases `button`, polling after each change.
    void click(SDL_Joystick* joystick, int button)
    {
        SDL_JoystickSetVirtualButton(joystick, button, SDL_PRESSED);
        // Polling between the press and the release lets each change be seen by its own poll.
        m_nav->onPollingTimerFired();
        SDL_JoystickSetVirtualButton(joystick, button, SDL_RELEASED);
        m_nav->onPollingTimerFired();
    }

    StreamingPreferences m_preferences;
    std::unique_ptr<Nav> m_nav;
    RecordingSink m_sink;
    QList<Qt::Key> m_offered;
    QList<Qt::Key> m_consume;
    QList<SDL_Joystick*> m_joysticks;
};

using KeyList = QList<QPair<QString, bool>>;

KeyList pressRelease(const QString& text)
{
    // The key list of one click: a press and then a release of the same text.
    return {{text, true}, {text, false}};
}

TEST_F(Navigation, ButtonsBecomeKeys)
{
    struct Case {
        const char* name;
        bool swap;
        bool settings;
        int button;
        QString text; // empty: nothing sent
    };
    // Without the swap, A is Return and B is Escape. The swap exchanges them and moves Menu from X
    // to Y. Settings mode turns A into Space, Y into F24 and left/right into arrow keys; up/down
    // stay Backtab/Tab, and Start is F24 as well. Back, Guide and shoulder buttons send nothing.
    const Case cases[] = {
        {"A", false, false, SDL_CONTROLLER_BUTTON_A, Nav::kReturn},
        {"A in settings", false, true, SDL_CONTROLLER_BUTTON_A, Nav::kSpace},
        {"B", false, false, SDL_CONTROLLER_BUTTON_B, Nav::kEscape},
        {"B swapped", true, false, SDL_CONTROLLER_BUTTON_B, Nav::kReturn},
        {"A swapped", true, false, SDL_CONTROLLER_BUTTON_A, Nav::kEscape},
        {"X", false, false, SDL_CONTROLLER_BUTTON_X, Nav::kMenu},
        {"Y swapped", true, false, SDL_CONTROLLER_BUTTON_Y, Nav::kMenu},
        {"Y", false, true, SDL_CONTROLLER_BUTTON_Y, Nav::kF24},
        {"Start", false, false, SDL_CONTROLLER_BUTTON_START, Nav::kF24},
        {"D-pad up", false, false, SDL_CONTROLLER_BUTTON_DPAD_UP, Nav::kBacktab},
        {"D-pad up in settings", false, true, SDL_CONTROLLER_BUTTON_DPAD_UP, Nav::kBacktab},
        {"D-pad down", false, false, SDL_CONTROLLER_BUTTON_DPAD_DOWN, Nav::kTab},
        {"D-pad left", false, false, SDL_CONTROLLER_BUTTON_DPAD_LEFT, Nav::kBacktab},
        {"D-pad left in settings", false, true, SDL_CONTROLLER_BUTTON_DPAD_LEFT, Nav::kLeftArrow},
        {"D-pad right", false, false, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, Nav::kTab},
        {"D-pad right in settings", false, true, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, Nav::kRightArrow},
        {"Back", false, false, SDL_CONTROLLER_BUTTON_BACK, QString()},
        {"Guide", false, true, SDL_CONTROLLER_BUTTON_GUIDE, QString()},
        {"shoulder", false, false, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, QString()},
    };
    SDL_Joystick* pad = attachPad();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The navigation is rebuilt for each case so that the case's swap preference takes effect.
        makeNav(c.swap);
        m_nav->enable();
        ASSERT_EQ(m_nav->openControllerCount(), 1);
        m_nav->setUiNavMode(c.settings);
        // The first poll takes in the pad's current state. After clearing, only the click's
        // changes are checked.
        m_nav->onPollingTimerFired();
        m_sink.keys.clear();
        click(pad, c.button);
        const QList<QPair<QString, bool>> expected = c.text.isEmpty() ? KeyList() : pressRelease(c.text);
        EXPECT_EQ(m_sink.keys, expected);
        m_nav.reset();
    }
}

TEST_F(Navigation, CallbackIsOfferedKeysInSettingsModeOnly)
{
    SDL_Joystick* pad = attachPad();
    makeNav();
    // Escape is the only key the callback consumes.
    m_consume = {Qt::Key_Escape};
    m_nav->enable();
    m_nav->onPollingTimerFired();

    click(pad, SDL_CONTROLLER_BUTTON_B);
    EXPECT_TRUE(m_offered.isEmpty());
    EXPECT_EQ(m_sink.keys, pressRelease(Nav::kEscape));

    m_nav->setUiNavMode(true);
    m_sink.keys.clear();
    click(pad, SDL_CONTROLLER_BUTTON_B);
    // In settings mode both the press and the release of B are offered as Escape and consumed, so
    // nothing reaches the sink.
    EXPECT_EQ(m_offered, (QList<Qt::Key> {Qt::Key_Escape, Qt::Key_Escape}));
    EXPECT_TRUE(m_sink.keys.isEmpty());

    // Not consumed: offered, then delivered.
    click(pad, SDL_CONTROLLER_BUTTON_DPAD_UP);
    // D-pad up is offered to the callback as Tab, whose modifiers argument is ignored here. Since
    // it is not consumed, the sink then gets the Backtab text.
    EXPECT_EQ(m_offered.last(), Qt::Key_Tab);
    EXPECT_EQ(m_sink.keys, pressRelease(Nav::kBacktab));
}

TEST_F(Navigation, LeftStickRepeatsAtMostEvery150Ms)
{
    SDL_Joystick* first = attachPad();
    SDL_Joystick* second = attachPad();
    makeNav();
    m_nav->enable();
    ASSERT_EQ(m_nav->openControllerCount(), 2);
    m_nav->onPollingTimerFired();

    // The hold-off counts from the last move, which is time 0 at first:
    // sticks count once the clock reads 150 ms.
    const auto clock = std::make_shared<quint32>(149);
    quint32& nowMs = *clock;
    m_nav->setClock([clock] { return *clock; });
    SDL_JoystickSetVirtualAxis(first, SDL_CONTROLLER_AXIS_LEFTY, -32768);
    // At 149 ms the window from time 0 is still running, so a full deflection sends nothing.
    m_nav->onPollingTimerFired();
    EXPECT_TRUE(m_sink.keys.isEmpty());
    SDL_JoystickSetVirtualAxis(first, SDL_CONTROLLER_AXIS_LEFTY, 0);
    // The stick is centered again before the clock moves on to 160 ms.
    nowMs = 160;

    // Exactly at the threshold: nothing.
    SDL_JoystickSetVirtualAxis(first, SDL_CONTROLLER_AXIS_LEFTY, -30000);
    SDL_JoystickSetVirtualAxis(second, SDL_CONTROLLER_AXIS_LEFTX, 30000);
    m_nav->onPollingTimerFired();
    EXPECT_TRUE(m_sink.keys.isEmpty());

    SDL_JoystickSetVirtualAxis(first, SDL_CONTROLLER_AXIS_LEFTY, -32768);
    m_nav->onPollingTimerFired();
    // A full up deflection on the first pad sends Backtab. That move, at 160, starts a new 150 ms
    // window.
    EXPECT_EQ(m_sink.keys, pressRelease(Nav::kBacktab));

    // Held, and another controller's stick moved: both held back.
    SDL_JoystickSetVirtualAxis(second, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    m_nav->onPollingTimerFired();
    // Still one press and one release: neither the held first stick nor the second pad pushed
    // right adds a key.
    EXPECT_EQ(m_sink.keys.size(), 2);

    // The hold-off is a window of 150 ms from the last move: one short of it
    // still holds back, at it the stick repeats.
    nowMs += 149;
    // At 309 ms, 149 after the move at 160, nothing is sent; at 310 the still-held first stick
    // repeats Backtab.
    m_nav->onPollingTimerFired();
    EXPECT_EQ(m_sink.keys.size(), 2);
    nowMs += 1;
    m_sink.keys.clear();
    m_nav->onPollingTimerFired();
    EXPECT_EQ(m_sink.keys, pressRelease(Nav::kBacktab));

    // Diagonal up and right in settings mode: only the up key (Shift+Tab).
    nowMs += 150;
    m_nav->setUiNavMode(true);
    SDL_JoystickSetVirtualAxis(second, SDL_CONTROLLER_AXIS_LEFTX, 0);
    // The first pad is now up and full right at once; the second pad's x is centered.
    SDL_JoystickSetVirtualAxis(first, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    m_sink.keys.clear();
    m_nav->onPollingTimerFired();
    EXPECT_EQ(m_sink.keys, pressRelease(Nav::kBacktab));
}

TEST_F(Navigation, EnableDisableAndFocus)
{
    attachPad();
    makeNav();
    m_nav->disable(); // not enabled: nothing
    EXPECT_FALSE(m_nav->isEnabled());
    m_nav->enable();
    m_nav->enable();
    // Enabling twice opens the one pad only once.
    EXPECT_EQ(m_nav->openControllerCount(), 1);
    EXPECT_FALSE(m_nav->isPolling()); // no focus yet
    m_nav->notifyWindowFocus(true);
    EXPECT_TRUE(m_nav->isPolling());
    m_nav->notifyWindowFocus(false);
    EXPECT_FALSE(m_nav->isPolling());
    m_nav->disable();
    EXPECT_EQ(m_nav->openControllerCount(), 0);
    // After disable, regaining focus no longer starts polling.
    m_nav->notifyWindowFocus(true);
    EXPECT_FALSE(m_nav->isPolling());
}

// Records what the navigation asks of a poll timer handed in by its owner.
class RecordingPollTimer final : public GamepadPollTimer {
public:
    // Lives outside the timer so that the test can read it and call the tick after the timer is
    // handed over. A null tick means stopped.
    struct State {
        int intervalMs = 0;
        int starts = 0;
        std::function<void()> tick;
    };
    explicit RecordingPollTimer(State& state) : m_state(state) {}
    void start(int intervalMs, std::function<void()> tick) override
    {
        m_state.intervalMs = intervalMs;
        m_state.tick = std::move(tick);
        ++m_state.starts;
    }
    void stop() override { m_state.tick = nullptr; }
    bool isActive() const override { return static_cast<bool>(m_state.tick); }

private:
    State& m_state;
};

TEST_F(Navigation, AHandedInPollTimerTicksThePollEvery50MsWhileFocused)
{
    SDL_Joystick* pad = attachPad();
    RecordingPollTimer::State timer;
    // The navigation is given the recording timer in place of its own.
    m_nav = std::make_unique<Nav>(&m_preferences, std::make_unique<RecordingPollTimer>(timer));
    // A null callback: keys go straight to the sink.
    m_nav->setSlintWindow(&m_sink, nullptr);
    m_nav->enable();
    EXPECT_FALSE(m_nav->isPolling());
    m_nav->notifyWindowFocus(true);
    ASSERT_TRUE(m_nav->isPolling());
    EXPECT_EQ(timer.intervalMs, 50);

    // The first tick takes in the released state; pressing B then shows up as one Escape press on
    // the next tick.
    timer.tick();
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_B, SDL_PRESSED);
    timer.tick();
    EXPECT_EQ(m_sink.keys, (QList<QPair<QString, bool>> {{Nav::kEscape, true}}));

    m_nav->notifyWindowFocus(false);
    EXPECT_FALSE(m_nav->isPolling());
    m_nav->notifyWindowFocus(true);
    // The handed-in timer is started again when focus returns, which makes two starts in all.
    EXPECT_EQ(timer.starts, 2);
    m_nav.reset(); // stops the timer, whose state ends with this test
}

TEST_F(Navigation, ButtonsPressedWhileUnfocusedAreDropped)
{
    SDL_Joystick* pad = attachPad();
    makeNav();
    m_nav->enable();
    m_nav->notifyWindowFocus(true);
    m_nav->onPollingTimerFired();
    m_nav->notifyWindowFocus(false);

    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    m_nav->notifyWindowFocus(true);
    // A press made while unfocused becomes the baseline on the first poll after focus returns, so
    // it sends nothing.
    m_nav->onPollingTimerFired();
    EXPECT_TRUE(m_sink.keys.isEmpty());

    // Later changes come through again.
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_RELEASED);
    m_nav->onPollingTimerFired();
    // Only the release arrives, as Return released.
    EXPECT_EQ(m_sink.keys, (QList<QPair<QString, bool>> {{Nav::kReturn, false}}));
}

TEST_F(Navigation, ControllersPluggedInLaterAndCounting)
{
    attachPad();
    makeNav();
    m_nav->enable();
    m_nav->onPollingTimerFired();
    ASSERT_EQ(m_nav->openControllerCount(), 1);

    SDL_Joystick* later = attachPad();
    // Counted at once, though not opened by the navigation yet.
    EXPECT_EQ(m_nav->getConnectedGamepads(), 2);
    EXPECT_EQ(m_nav->openControllerCount(), 1);

    m_nav->onPollingTimerFired();
    // The next poll opens the new pad, whose buttons then send keys like the first pad's.
    EXPECT_EQ(m_nav->openControllerCount(), 2);
    m_sink.keys.clear();
    click(later, SDL_CONTROLLER_BUTTON_X);
    EXPECT_EQ(m_sink.keys, pressRelease(Nav::kMenu));
}

TEST_F(Navigation, NoWindowNoKeys)
{
    SDL_Joystick* pad = attachPad();
    // No window is set, so a click on the pad sends nothing to m_sink.
    m_nav = std::make_unique<Nav>(&m_preferences);
    m_nav->enable();
    m_nav->onPollingTimerFired();
    click(pad, SDL_CONTROLLER_BUTTON_A);
    EXPECT_TRUE(m_sink.keys.isEmpty());
}

}
