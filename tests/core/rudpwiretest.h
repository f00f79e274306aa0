// Helpers of the reliable-UDP wire tests: a transport host connected to a
// remote played by hand, and ways to drive and watch it.
#pragma once

#include "core/platformstandins.h"
#include "core/rudp.h"

#include "rudptestutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace rudpwire {
// A transport host connected to a remote played by hand.
struct Connection {
    RudpHostPtr host;
    std::unique_ptr<ManualRemote> remote;
    RudpPeer* peer = nullptr;
};

inline Connection openConnection(const char* hostIp, const char* remoteIp, size_t channelCount = 4)
{
    Connection connection;
    connection.host = makeRudpHost(hostIp);
    connection.remote = std::make_unique<ManualRemote>(remoteIp);
    RudpAddress target = connection.remote->raw.address();
    EXPECT_NE(rudpHostConnect(connection.host.get(), &target, channelCount, 0), nullptr);
    EXPECT_TRUE(connection.remote->connect(connection.host.get(), &connection.peer));
    return connection;
}

// The remote acknowledges every command of the host's that asks for it until
// nothing is in flight, so the round-trip time is known and the queues are
// empty.
inline void acknowledgeEverything(Connection& c)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        RudpEvent event;
        rudpHostService(c.host.get(), &event, 0);
        while (std::optional<RawDatagram> datagram = c.remote->raw.receive(20)) {
            wire::ParsedDatagram parsed = wire::parse(datagram->bytes);
            for (const wire::ParsedCommand& command : parsed.commands) {
                if (command.flags & wire::FlagAcknowledge) {
                    c.remote->send(c.remote->datagram(-1).acknowledge(command.channel, command.sequence, parsed.sentTime));
                }
            }
            rudpHostService(c.host.get(), &event, 0);
        }
    } while (!rudpListEmpty(&c.peer->sentReliableCommands) && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(rudpListEmpty(&c.peer->sentReliableCommands));
}

// Commands of one number in the datagrams that reach the raw peer within the
// time, stopping once `count` were seen.
inline std::vector<wire::ParsedCommand> receiveCommands(RawPeer& raw, uint8_t number, size_t count, int timeoutMs,
                                                 std::vector<RawDatagram>* datagrams = nullptr)
{
    std::vector<wire::ParsedCommand> commands;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (commands.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::optional<RawDatagram> datagram = raw.receive(20);
        if (!datagram) {
            continue;
        }
        if (datagrams != nullptr) {
            datagrams->push_back(*datagram);
        }
        for (const wire::ParsedCommand& command : wire::parse(datagram->bytes).commands) {
            if (command.number == number) {
                commands.push_back(command);
            }
        }
    }
    return commands;
}

// One service pass at a chosen clock reading.
inline int serviceAt(RudpHost* host, uint32_t now, RudpEvent* event)
{
    rudpTimeSet(now);
    return rudpHostService(host, event, 0);
}

}  // namespace rudpwire
