/*
 * Hands a software decoder its picture buffers from a pool of same-sized blocks, each carved into
 * planes the way FFmpeg's allocator would lay them out. getBuffer computes the block size, take
 * reuses an idle block or allocates a zeroed one, and the frame's AVBufferRef carries a Lease so
 * that release, run when the last reference goes, calls giveBack on whatever thread that is. All
 * pool state sits behind m_mutex, while av_free runs outside it. A change of block size discards
 * the idle blocks, and at the end of each run of kTrimWindow takes the blocks that stayed idle
 * throughout are freed, all but one.
 */
#include "streaming/video/ffmpeg-renderers/framebufferpool.h"

#include "platform/memory.h"

#include <algorithm>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Alignment of each plane's start; FFmpeg's SIMD code wants at most this.
constexpr size_t kPlaneAlign = 64;

size_t alignUp(size_t value, size_t alignment)
{
    // Rounds up to a multiple of alignment: alignUp(100, 64) = (163 / 64) * 64 = 128, and 128
    // stays 128.
    return (value + alignment - 1) / alignment * alignment;
}

}

FrameBufferPool::~FrameBufferPool()
{
    for (uint8_t* memory : m_idle) {
        av_free(memory);
    }
}

bool FrameBufferPool::canServe(const AVCodecContext* context)
{
    // Requires a DR1 decoder with no hardware device or frames context; a context with no codec
    // set is refused.
    return context->codec != nullptr && (context->codec->capabilities & AV_CODEC_CAP_DR1) &&
           context->hw_device_ctx == nullptr && context->hw_frames_ctx == nullptr;
}

int FrameBufferPool::getBuffer(AVCodecContext* context, AVFrame* frame, int flags)
{
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // Formats without a descriptor, hardware and paletted formats, and empty sizes go to FFmpeg's
    // allocator, whose buffers never come back to this pool.
    if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) || frame->width <= 0 ||
        frame->height <= 0) {
        return avcodec_default_get_buffer2(context, frame, flags);
    }

    // The padded size and line strides FFmpeg's allocator uses: the codec's
    // alignment of width and height, then the width widened until every
    // plane's stride is a multiple of its alignment.
    int width = frame->width;
    int height = frame->height;
    int strideAlign[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(context, &width, &height, strideAlign);
    int linesize[4] = {0, 0, 0, 0};
    bool unaligned;
    do {
        if (av_image_fill_linesizes(linesize, format, width) < 0) {
            return AVERROR(EINVAL);
        }
        // Adds width's lowest set bit, so each round doubles the width's power-of-two alignment:
        // 1920 (lowest bit 128) becomes 2048. The line sizes checked below belong to the width
        // before this step.
        width += width & ~(width - 1);
        unaligned = false;
        for (int i = 0; i < 4; i++) {
            // Planes with a zero alignment are not checked; a 1920-wide yuv420p picture gives 1920
            // and 960 bytes, which pass any alignment up to 64 on the first round.
            unaligned = unaligned || (strideAlign[i] > 0 && linesize[i] % strideAlign[i] != 0);
        }
    } while (unaligned);
    const ptrdiff_t strides[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    size_t planeSizes[4] = {0, 0, 0, 0};
    if (av_image_fill_plane_sizes(planeSizes, format, height, strides) < 0) {
        return AVERROR(EINVAL);
    }
    // Each plane with the slack FFmpeg's allocator leaves after it for SIMD
    // reads past the last line.
    size_t offsets[4] = {0, 0, 0, 0};
    size_t total = 0;
    // Planes are laid end to end; the first zero size ends the list, so formats with fewer planes
    // leave the later offsets at 0.
    for (int i = 0; i < 4 && planeSizes[i] != 0; i++) {
        offsets[i] = total;
        // Each plane gets its size plus at least 16 bytes, rounded up to 64 after adding 63 more:
        // a 1920x1080 luma plane of 2,073,600 bytes takes 2,073,728.
        total += alignUp(planeSizes[i] + 16 + kPlaneAlign - 1, kPlaneAlign);
    }
    // The extra 64 bytes leave room to move the planes' start up to the next 64-byte boundary,
    // whatever alignment av_mallocz returned.
    const size_t size = total + kPlaneAlign;

    uint8_t* memory = take(size);
    if (memory == nullptr) {
        return AVERROR(ENOMEM);
    }
    // The lease's shared_ptr keeps the pool alive while the frame is out; shared_from_this needs
    // the pool to be owned by a std::shared_ptr.
    Lease* lease = new Lease{shared_from_this(), size};
    // One buffer reference covers the whole block, and release gets the lease back as its opaque
    // pointer.
    frame->buf[0] = av_buffer_create(memory, size, release, lease, 0);
    if (frame->buf[0] == nullptr) {
        delete lease;
        // The size matches the m_bufferSize that take just set, so the block returns to the idle
        // list.
        giveBack(memory, size);
        return AVERROR(ENOMEM);
    }
    // Start of the planes: memory moved up by 0 to 63 bytes to the next 64-byte boundary.
    uint8_t* base = memory + (alignUp(reinterpret_cast<uintptr_t>(memory), kPlaneAlign) -
                              reinterpret_cast<uintptr_t>(memory));
    for (int i = 0; i < 4; i++) {
        frame->data[i] = planeSizes[i] != 0 ? base + offsets[i] : nullptr;
        frame->linesize[i] = planeSizes[i] != 0 ? linesize[i] : 0;
    }
    frame->extended_data = frame->data;
    return 0;
}

size_t FrameBufferPool::idleBuffers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle.size();
}

size_t FrameBufferPool::allocatedBuffers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allocated;
}

uint8_t* FrameBufferPool::take(size_t size)
{
    std::vector<uint8_t*> surplus;
    uint8_t* memory = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Blocks still held by frames are freed by giveBack when they return, since their size no
        // longer matches.
        if (size != m_bufferSize) {
            // A new picture size: the old buffers fit no longer.
            surplus.swap(m_idle);
            m_allocated -= surplus.size();
            m_bufferSize = size;
            m_fewestIdle = SIZE_MAX;
            m_takes = 0;
        }
        if (!m_idle.empty()) {
            memory = m_idle.back();
            m_idle.pop_back();
        }
        // Counted after this take's pop, so a window in which a take found the list empty records
        // 0 and frees nothing.
        m_fewestIdle = std::min(m_fewestIdle, m_idle.size());
        if (++m_takes >= kTrimWindow) {
            // Buffers no take of the window needed; one stays as a spare.
            const size_t unused = m_fewestIdle > 1 ? m_fewestIdle - 1 : 0;
            surplus.insert(surplus.end(), m_idle.end() - (ptrdiff_t)unused, m_idle.end());
            m_idle.resize(m_idle.size() - unused);
            m_allocated -= unused;
            m_fewestIdle = SIZE_MAX;
            m_takes = 0;
        }
    }
    if (!surplus.empty()) {
        for (uint8_t* old : surplus) {
            av_free(old);
        }
        platform::releaseFreedHeapMemory();
    }
    if (memory == nullptr) {
        // Zeroed, as FFmpeg's own buffers are: a picture the stream never
        // fully painted shows no leftovers.
        memory = static_cast<uint8_t*>(av_mallocz(size));
        // A failed allocation is not counted, and getBuffer answers ENOMEM.
        if (memory != nullptr) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_allocated++;
        }
    }
    return memory;
}

void FrameBufferPool::giveBack(uint8_t* memory, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only blocks of the current size are kept; others date from before a size change and are
        // freed and uncounted.
        if (size == m_bufferSize) {
            m_idle.push_back(memory);
            return;
        }
        m_allocated--;
    }
    av_free(memory);
}

void FrameBufferPool::release(void* opaque, uint8_t* data)
{
    Lease* lease = static_cast<Lease*>(opaque);
    lease->pool->giveBack(data, lease->size);
    // Deleting the lease can drop the last reference to the pool, whose destructor then frees
    // every idle block, this one included.
    delete lease;
}
