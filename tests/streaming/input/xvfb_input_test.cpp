// Real key presses and mouse moves (xdotool, through XTEST as a keyboard
// and mouse would) into an SDL stream window on a private Xvfb server: the
// input handler, with the real services, turns them into input packets that
// the streaming core encrypts and sends to the fake host's input receiver
// on loopback, which decodes them on its own.

#include "connectionrecorder.h"
#include "nettestutil.h"
#include "pythonpeer.h"
#include "core/connection.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "core/platform.h"
#include "core/streamstages.h"
#include "platform/keystate.h"
#include "settings/streamingpreferences.h"
#include "streaming/input/inputports.h"
#include "streaming/input/streaminputhandler.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <SDL.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the real input handler on a private Xvfb display: SetUp starts the server and SDL's X11
// video, startReceiver starts the fake host's input receiver with a fixed AES key and IV and
// launches the core's input stream to it, and the test injects real key and mouse input with
// xdotool. Each SDL event passes through loopUntil and dispatch to the handler, which sends
// packets over that input stream. receivedPackets stops the stream and reads what the receiver
// decoded, so it must come after all input has been dispatched. TearDown undoes whatever was set
// up, in reverse.
const char kKeyHex[] = "00112233445566778899aabbccddeeff";
const char kIvHex[] = "0f0e0d0c0b0a09080706050403020100";
// The older hosts' input port, fixed by the protocol.
constexpr uint16_t kInputPort = 35043;

// Parses two hex digits at a time; a trailing odd digit is dropped.
std::vector<uint8_t> bytesOfHex(const char* hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        out.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

class StreamWindowInput : public testing::Test {
protected:
    void SetUp() override
    {
        // An empty string means the display and client started; otherwise it names what is
        // missing, and the test is skipped.
        const std::string missing = testx::startDisplay(m_server, m_client);
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        // DISPLAY and SDL_VIDEODRIVER are read when SDL starts its video subsystem, so they must
        // be set before the init below.
        setenv("DISPLAY", m_server.display().toLocal8Bit().constData(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        initializeClocks();
        initializeSockets();
        // The core's listener callbacks go to the recorder whose text the launch assertion prints
        // on failure.
        listenerCallbacks = recordingListener();
    }

    void TearDown() override
    {
        // The handler goes before the window it was given; the input stream is halted and released
        // before the receiver process goes, and only when receivedPackets has not already done
        // that, since it resets m_receiver.
        m_handler.reset();
        if (m_window != nullptr) {
            SDL_DestroyWindow(m_window);
        }
        if (m_receiver) {
            haltInputStream();
            releaseInputStream();
            m_receiver.reset();
        }
        cleanupSockets();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // The input stream of a generation-4 host: AES-CBC over its own TCP
    // connection to the receiver, which listens on the fixed port of this
    // process's loopback address. Skips (callers return when IsSkipped())
    // when another program holds that port.
    void startReceiver()
    {
        const std::string ip = processLoopbackAddress();
        // An empty reason means the fixed input port is free on this address.
        const std::string portTaken = tcpPortTakenReason(ip.c_str(), kInputPort);
        if (!portTaken.empty()) {
            GTEST_SKIP() << portTaken;
        }
        // The same version, key and IV go into the core's stream settings and onto the receiver's
        // command line, so both ends agree on the encryption.
        parseAppVersion("4.1.0.0", hostVersionQuad);
        zeroStreamSettings(&streamSettings);
        const std::vector<uint8_t> key = bytesOfHex(kKeyHex);
        const std::vector<uint8_t> iv = bytesOfHex(kIvHex);
        memcpy(streamSettings.inputAesKey, key.data(), 16);
        memcpy(streamSettings.inputAesIv, iv.data(), 16);
        m_receiver = std::make_unique<PythonPeer>(
            "gamestream_host.input",
            std::vector<std::string>{"--version", "4.1.0.0", "--key", kKeyHex, "--iv", kIvHex, "--bind", ip});
        // The receiver prints a line containing tcp_port once it listens; the stream is launched
        // only after that so its connection has a listener to reach.
        ASSERT_TRUE(m_receiver->readLine(30000).contains("tcp_port")) << "the input receiver did not start";
        remoteAddress = addressOf(ip.c_str(), 0, &remoteAddressLength);
        prepareInputStream();
        ASSERT_EQ(launchInputStream(), 0) << recordedLogText();
    }

    std::vector<std::string> receivedPackets()
    {
        // Halting and releasing the stream first lets the receiver finish; its lines up to the one
        // containing done are read, keeping the packet text of each line that has one. Resetting
        // m_receiver afterwards keeps TearDown from halting the stream a second time.
        haltInputStream();
        releaseInputStream();
        std::vector<std::string> packets;
        for (const QJsonObject& line : m_receiver->readUntil("done", 30000)) {
            if (line.contains("packet")) {
                packets.push_back(line["packet"].toString().toStdString());
            }
        }
        m_receiver.reset();
        return packets;
    }

    // Runs the loop as the session does until `done` holds (at most 10 s).
    bool loopUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            SDL_Event event;
            // Each wait lasts at most 20 ms, and done is checked even when no event came, so
            // conditions on state outside SDL, such as the key probe, are polled.
            if (SDL_WaitEventTimeout(&event, 20)) {
                dispatch(event);
            }
            if (done()) {
                return true;
            }
        }
        return false;
    }

    void dispatch(const SDL_Event& event)
    {
        // Focus changes switch the keyboard hook and the handler's focus state and are not passed
        // on as events; the counters below let the test wait until SDL has delivered the injected
        // input.
        if (event.type == SDL_WINDOWEVENT) {
            if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
                m_handler->setKeyboardHookActive(true);
                m_handler->notifyFocusGained();
            }
            else if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                m_handler->setKeyboardHookActive(false);
                m_handler->notifyFocusLost();
            }
            return;
        }
        if (event.type == SDL_KEYUP) {
            m_keyUps++;
        }
        if (event.type == SDL_MOUSEBUTTONUP) {
            m_buttonUps++;
        }
        if (event.type == SDL_MOUSEMOTION) {
            m_motions++;
        }
        m_handler->processEvent(event);
    }

    testx::ToolResult xdotool(const QStringList& arguments)
    {
        return testx::runTool(m_server.display(), QStringLiteral("xdotool"), arguments);
    }

    testx::XvfbServer m_server;
    std::unique_ptr<testx::XClient> m_client;
    std::unique_ptr<PythonPeer> m_receiver;
    SDL_Window* m_window = nullptr;
    std::unique_ptr<input::StreamInputHandler> m_handler;
    int m_keyUps = 0;
    int m_buttonUps = 0;
    int m_motions = 0;
};

TEST_F(StreamWindowInput, KeysAndMouseReachTheHostAsPackets)
{
    ASSERT_NO_FATAL_FAILURE(startReceiver());
    if (IsSkipped()) {
        return;
    }
    ASSERT_NE(m_receiver, nullptr);

    StreamingPreferences prefs;
    // In absolute mode motion reaches the host as a position against a reference size; the stream
    // is 1280 by 720 and the window 640 by 360, the same shape, so there are no bars.
    prefs.absoluteMouseMode = true;
    m_handler = std::make_unique<input::StreamInputHandler>(input::systemInputServices(), prefs, 1280, 720);
    m_window = SDL_CreateWindow("KiVo input test", 0, 0, 640, 360, SDL_WINDOW_SHOWN);
    ASSERT_NE(m_window, nullptr) << SDL_GetError();
    m_handler->setWindow(m_window);
    SDL_PumpEvents();
    const std::optional<testx::WindowInfo> shown = m_client->waitForWindow(
        [](const testx::WindowInfo& w) { return w.title == QStringLiteral("KiVo input test"); },
        std::chrono::seconds(10));
    ASSERT_TRUE(shown.has_value()) << m_client->describeWindows();
    const QString windowId = QString::number(shown->id);

    // --sync makes xdotool wait for the focus change; the loop then runs until SDL sees input
    // focus, dispatching the focus-gained event that turns the hook on.
    ASSERT_TRUE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), windowId}).finished);
    ASSERT_TRUE(loopUntil([&] { return (SDL_GetWindowFlags(m_window) & SDL_WINDOW_INPUT_FOCUS) != 0; }))
        << "the stream window never got the keyboard focus";
    m_handler->setMouseCaptured(true);

    // The Linux key-state probe sees the real keyboard.
    std::unique_ptr<platform::KeyStateProbe> probe = platform::createSystemKeyStateProbe();
    // The probe reads the X server's keyboard state apart from SDL, so the press is confirmed
    // there, while the release waits on SDL's key-up count.
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("a")}).finished);
    ASSERT_TRUE(loopUntil([&] { return probe->isDown(0x41); })) << "key A never showed as down";
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("a")}).finished);
    ASSERT_TRUE(loopUntil([&] { return m_keyUps >= 1; }));
    EXPECT_FALSE(probe->isDown(0x41));

    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl"), QStringLiteral("key"),
                         QStringLiteral("Return"), QStringLiteral("keyup"), QStringLiteral("ctrl")})
                    .finished);
    // Ctrl down, a Return tap and Ctrl up follow; m_keyUps reaches 3 with the key-ups of A, Return
    // and Ctrl.
    ASSERT_TRUE(loopUntil([&] { return m_keyUps >= 3; }));

    // The move targets window point (320, 180), half of the 640 by 360 window, and the
    // right-button click that follows is waited for through its button-up.
    ASSERT_TRUE(
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId, QStringLiteral("320"),
                 QStringLiteral("180")})
            .finished);
    ASSERT_TRUE(loopUntil([&] { return m_motions >= 1; }));
    ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("3")}).finished);
    ASSERT_TRUE(loopUntil([&] { return m_buttonUps >= 1; }));

    std::vector<std::string> packets;
    for (const std::string& p : receivedPackets()) {
        // Only packets starting with key, move or button are compared, so any other packet the
        // receiver reports does not affect the result.
        if (p.rfind("key", 0) == 0 || p.rfind("move", 0) == 0 || p.rfind("button", 0) == 0) {
            packets.push_back(p);
        }
    }
    // The mods value 0x02 appears from Ctrl's own down packet onward, on both Return packets, and
    // the move reaches the host against the window's own size as reference.
    EXPECT_EQ(packets, (std::vector<std::string>{
                           "key down code=0x8041 mods=0x00 flags=0x00",
                           "key up code=0x8041 mods=0x00 flags=0x00",
                           "key down code=0x80a2 mods=0x02 flags=0x00",
                           "key down code=0x800d mods=0x02 flags=0x00",
                           "key up code=0x800d mods=0x02 flags=0x00",
                           // SDL still counts Ctrl held in its own key-up
                           "key up code=0x80a2 mods=0x02 flags=0x00",
                           "move abs 320 180 ref 640 360",
                           "button press 3",
                           "button release 3",
                       }));
}

}
