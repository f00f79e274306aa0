#pragma once

// Frames of H.264-like video for the video benchmarks: an IDR frame carries
// its parameter sets, every frame one slice of random bytes with the high
// bit set, so that no start code appears inside it. And the connection
// settings of such a stream.

#include "core/connection.h"
#include "core/streamstages.h"

#include "videopackets.h"

#include <string.h>

#include <stddef.h>
#include <stdint.h>

#include <random>

inline Bytes randomPicture(std::mt19937& random, size_t length, bool idr)
{
    Bytes out = idr ? Bytes{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xB2, 0, 0, 0, 1, 0x68, 0xEB, 0xC3}
                    : Bytes{};
    Bytes slice = {0, 0, 1, (uint8_t)(idr ? 0x65 : 0x41), 0x88};
    out.insert(out.end(), slice.begin(), slice.end());
    while (out.size() < length) {
        out.push_back((uint8_t)(random() | 0x80));
    }
    return out;
}

// Frames 1, 121, 241, ... are IDR frames.
inline bool benchFrameIsIdr(int f)
{
    return f % 120 == 1;
}

// The body of frame `f`, an IDR frame every 120: the stream's frame header,
// then a picture of `pictureBytes` bytes.
inline Bytes benchFrameBody(std::mt19937& random, int f, size_t pictureBytes)
{
    bool idr = benchFrameIsIdr(f);
    Bytes body = frameHeader(idr ? 2 : 1);
    Bytes picture = randomPicture(random, pictureBytes, idr);
    body.insert(body.end(), picture.begin(), picture.end());
    return body;
}

// An H.264 stream of a host that sends multi-block frames, with `packetSize`
// byte packets and units handed straight to `sink` on the receiving thread.
inline void setUpBenchStream(int packetSize, int (*sink)(VIDEO_FRAME_UNIT*))
{
    hostVersionQuad[0] = 7;
    hostVersionQuad[1] = 1;
    hostVersionQuad[2] = 431;
    hostVersionQuad[3] = -1;
    streamSettings.packetSize = packetSize;
    negotiatedVideoFormat = VFMT_H264;
    memset(&videoCallbacks, 0, sizeof(videoCallbacks));
    videoCallbacks.capabilities = CAPABILITY_DIRECT_SUBMIT;
    videoCallbacks.submitDecodeUnit = sink;
}
