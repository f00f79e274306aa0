#pragma once

// Embedded test frames: one complete 1280x720 key frame per video format
// (parameter sets included) that decodes from a single packet.

#include "streaming/video/decoder.h"

#include <stddef.h>
#include <stdint.h>

struct TestFrame {
    int videoFormat;
    const uint8_t* data;
    size_t length;
};

// The frame of exactly one VFMT_* bit; null for any other value.
const TestFrame* testFrameFor(int videoFormat);
