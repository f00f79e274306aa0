#pragma once

// Picture buffers for software decoding. FFmpeg's own pool keeps every
// buffer it ever handed out until the codec closes, so a moment when many
// pictures were alive at once (frames queued for the window while its first
// draw compiles the renderer's shaders, a stall of the window thread) keeps
// that many 1080p pictures (3 MB each) for the rest of the session. This pool
// reuses buffers the same way but gives back those that went unused for a
// whole trim window, keeping one spare.
//
// Threads: getBuffer on the decoding thread; buffers are returned from
// whichever thread frees the last reference to their frame. The pool lives
// until the last of its buffers is returned.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool> {
public:
    // Buffers handed out per trim window (two seconds at 60 frames a second).
    static constexpr int kTrimWindow = 120;

    FrameBufferPool() = default;
    ~FrameBufferPool();
    FrameBufferPool(const FrameBufferPool&) = delete;
    FrameBufferPool& operator=(const FrameBufferPool&) = delete;

    // Whether the pool can serve `context`'s pictures: a decoder that lets
    // the caller allocate them (AV_CODEC_CAP_DR1) producing frames in memory.
    static bool canServe(const AVCodecContext* context);

    // An AVCodecContext.get_buffer2 body for `context`'s frame `frame`: the
    // planes of the frame's format and size, laid out and aligned as FFmpeg's
    // own allocator lays them out, in one buffer of the pool. Hardware frames
    // go to FFmpeg's allocator.
    int getBuffer(AVCodecContext* context, AVFrame* frame, int flags);

    // Buffers of the pool not in use now, and all buffers it holds.
    size_t idleBuffers();
    size_t allocatedBuffers();

private:
    // What a frame's buffer holds of the pool: the pool outlives the decoder
    // while frames of it are still shown.
    struct Lease {
        std::shared_ptr<FrameBufferPool> pool;
        size_t size;
    };
    uint8_t* take(size_t size);
    void giveBack(uint8_t* memory, size_t size);
    static void release(void* opaque, uint8_t* data);

    std::mutex m_mutex;
    size_t m_bufferSize = 0;
    std::vector<uint8_t*> m_idle;
    size_t m_allocated = 0;
    // The fewest idle buffers seen after a take in this trim window, and the
    // takes in it so far.
    size_t m_fewestIdle = SIZE_MAX;
    int m_takes = 0;
};
