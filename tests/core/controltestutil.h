#pragma once

// Helpers of the control-stream tests: a recorder for the listener's
// controller-feedback, link-quality and product-message slots, and a
// connection that runs the real control stages against the fake host while
// every other stage is a stand-in that only sets what the control stream
// reads.

#include "core/corerecords.h"

#include <stdint.h>

#include <string>
#include <vector>

// Fills slots 6-18 of `listener` with recorders and returns it; clears what
// was recorded.
SESSION_EVENT_CALLBACKS withFeedbackRecorders(SESSION_EVENT_CALLBACKS listener);
// "rumble 1 100 200", "trigger ...", "motion c type rate", "led c r g b",
// "hdr 1", "adaptive c flags left right <20 bytes hex>", "quality 1",
// "bitrate t m", "audio s", "cursor a b c d f", "shape a b w h x y n <image hex>",
// "clipboard n <text>", "audioreset", in order.
std::vector<std::string> feedbackEvents();
bool waitForFeedback(size_t count, int timeoutMs);

// What the handshake stand-in leaves behind for the control stream.
struct ControlConnection {
    std::string appVersion = "7.1.431.0";
    std::string hostIp = "127.0.0.1";
    uint16_t controlPort = 0;
    int encryptionEnabled = 0x1;
    unsigned int features = 0;
    bool hostRfi = false;
    int videoFormat = VFMT_H264;
    int capabilities = 0;
    uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
};

// The key as the fake host's --key option wants it.
std::string keyHex(const ControlConnection& connection);

// Swaps the stage stand-ins in for the life of the object and puts the real
// table back afterwards (after disconnecting).
class ControlStages {
public:
    ControlStages();
    ~ControlStages();
    ControlStages(const ControlStages&) = delete;
    ControlStages& operator=(const ControlStages&) = delete;

    // connectStream with a recording listener (and feedback recorders): 0
    // when the control stream started.
    int connect(const ControlConnection& connection);
};

// A little-endian and big-endian byte builder for crafted messages.
struct Bytes {
    std::vector<uint8_t> data;
    Bytes& u8(uint8_t v);
    Bytes& le16(uint16_t v);
    Bytes& le32(uint32_t v);
    Bytes& le64(uint64_t v);
    Bytes& be16(uint16_t v);
    Bytes& be32(uint32_t v);
    Bytes& raw(const std::vector<uint8_t>& v);
    Bytes& text(const std::string& v);
};

std::string hexOf(const uint8_t* data, size_t length);
std::string hexOf(const std::vector<uint8_t>& data);
