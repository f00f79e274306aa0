// The picture-buffer pool of software decoding: pictures decoded into it are
// byte for byte those of FFmpeg's own allocator (sizes whose strides need
// widening included), and buffers a stall made it allocate are given back
// once a whole trim window went by without them, but not while they are
// still needed.

#include "streaming/video/ffmpeg-renderers/framebufferpool.h"

#include "videotestutil.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

using namespace videotest;

namespace {

// Access units (each a packet) of a test pattern encoded by the ffmpeg tool.
std::vector<std::vector<uint8_t>> encode(const QTemporaryDir& directory, const char* codec, int width, int height,
                                         int frames)
{
    const std::string path = directory.filePath(QStringLiteral("%1_%2x%3").arg(codec).arg(width).arg(height))
                                 .toStdString();
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=60", "-frames:v",
                                     std::to_string(frames), "-pix_fmt", "yuv420p"};
    if (std::string(codec) == "h264") {
        args.insert(args.end(), {"-c:v", "libx264", "-tune", "zerolatency", "-x264-params", "ref=1:bframes=0",
                                 "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path});
    } else {
        args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=0:ref=1", "-bsf:v",
                                 "hevc_metadata=aud=insert", "-f", "hevc", path});
    }
    const std::string failure = runFfmpeg(args);
    EXPECT_EQ(failure, "");
    std::vector<std::vector<uint8_t>> packets;
    const std::vector<uint8_t> stream = readFile(path);
    if (std::string(codec) == "h264") {
        for (const auto& unit : splitAccessUnits(stream)) {
            std::vector<uint8_t> packet;
            for (const auto& nal : unit) {
                packet.insert(packet.end(), nal.begin(), nal.end());
            }
            packets.push_back(std::move(packet));
        }
    } else {
        // An access unit delimiter (type 35) starts every HEVC access unit.
        for (const auto& nal : splitNalUnits(stream)) {
            const size_t header = nal[2] == 1 ? 3 : 4;
            if (packets.empty() || ((nal[header] >> 1) & 0x3f) == 35) {
                packets.emplace_back();
            }
            packets.back().insert(packets.back().end(), nal.begin(), nal.end());
        }
    }
    return packets;
}

// A decoder set up as the stream's software decoder is, with its pictures
// from `pool` (FFmpeg's own allocator without one).
class Decoder {
public:
    Decoder(const char* codecName, FrameBufferPool* pool)
    {
        const AVCodec* codec = avcodec_find_decoder_by_name(codecName);
        m_context = avcodec_alloc_context3(codec);
        m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        m_context->thread_type = FF_THREAD_SLICE;
        m_context->thread_count = 4;
        if (pool != nullptr) {
            EXPECT_TRUE(FrameBufferPool::canServe(m_context));
            m_context->opaque = pool;
            m_context->get_buffer2 = [](AVCodecContext* context, AVFrame* frame, int flags) {
                return static_cast<FrameBufferPool*>(context->opaque)->getBuffer(context, frame, flags);
            };
        }
        EXPECT_EQ(avcodec_open2(m_context, codec, nullptr), 0);
    }
    ~Decoder() { avcodec_free_context(&m_context); }

    // The picture of `packet`; null when the decoder gave none.
    AVFrame* decode(const std::vector<uint8_t>& packet)
    {
        AVPacket* av = av_packet_alloc();
        av_new_packet(av, (int)packet.size());
        memcpy(av->data, packet.data(), packet.size());
        EXPECT_EQ(avcodec_send_packet(m_context, av), 0);
        av_packet_free(&av);
        AVFrame* frame = av_frame_alloc();
        if (avcodec_receive_frame(m_context, frame) != 0) {
            av_frame_free(&frame);
        }
        return frame;
    }

private:
    AVCodecContext* m_context = nullptr;
};

// The visible bytes of a picture's planes, row by row.
std::string pictureBytes(const AVFrame* frame)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get((AVPixelFormat)frame->format);
    std::string bytes;
    for (int plane = 0; plane < 3; plane++) {
        const int shift = plane == 0 ? 0 : desc->log2_chroma_w;
        const int rows = plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
        const int columns = AV_CEIL_RSHIFT(frame->width, shift);
        for (int row = 0; row < rows; row++) {
            bytes.append(reinterpret_cast<const char*>(frame->data[plane] + (ptrdiff_t)row * frame->linesize[plane]),
                         (size_t)columns);
        }
    }
    return bytes;
}

}

TEST(FrameBufferPool, PicturesMatchFfmpegsOwnAllocator)
{
    struct Case {
        const char* codec;
        const char* decoder;
        int width;
        int height;
    };
    // 1080p as streamed; a size whose strides FFmpeg widens; HEVC.
    const Case cases[] = {{"h264", "h264", 1920, 1080}, {"h264", "h264", 642, 362}, {"hevc", "hevc", 640, 360}};
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto packets = encode(directory, c.codec, c.width, c.height, 12);
        ASSERT_EQ(packets.size(), 12u);
        auto pool = std::make_shared<FrameBufferPool>();
        Decoder pooled(c.decoder, pool.get());
        Decoder plain(c.decoder, nullptr);
        int compared = 0;
        for (const auto& packet : packets) {
            AVFrame* mine = pooled.decode(packet);
            AVFrame* theirs = plain.decode(packet);
            ASSERT_EQ(mine == nullptr, theirs == nullptr);
            if (mine != nullptr) {
                EXPECT_EQ(mine->width, c.width);
                EXPECT_EQ(mine->height, c.height);
                EXPECT_TRUE(pictureBytes(mine) == pictureBytes(theirs)) << "frame " << compared;
                compared++;
            }
            av_frame_free(&mine);
            av_frame_free(&theirs);
        }
        EXPECT_EQ(compared, 12);
        EXPECT_GT(pool->allocatedBuffers(), 0u);
    }
}

TEST(FrameBufferPool, BuffersAStallNeededAreGivenBackAfterAWindowWithoutThem)
{
    constexpr int kHeld = 6;
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const auto packets = encode(directory, "h264", 320, 240, 30);
    ASSERT_EQ(packets.size(), 30u);
    auto pool = std::make_shared<FrameBufferPool>();
    auto decoder = std::make_unique<Decoder>("h264", pool.get());
    size_t next = 0;
    auto decodeNext = [&] {
        // The stream starts over with its IDR picture after its last one.
        AVFrame* frame = decoder->decode(packets[next]);
        next = (next + 1) % packets.size();
        return frame;
    };

    // A stall: the window holds kHeld pictures at once.
    std::deque<AVFrame*> held;
    for (int i = 0; i < kHeld; i++) {
        AVFrame* frame = decodeNext();
        ASSERT_NE(frame, nullptr);
        held.push_back(frame);
    }
    const size_t afterStall = pool->allocatedBuffers();
    EXPECT_GE(afterStall, (size_t)kHeld);

    // While pictures are held as during the stall for a whole window, no
    // buffer goes.
    for (int i = 0; i < FrameBufferPool::kTrimWindow; i++) {
        AVFrame* frame = decodeNext();
        ASSERT_NE(frame, nullptr);
        av_frame_free(&held.front());
        held.pop_front();
        held.push_back(frame);
    }
    const size_t whileHeld = pool->allocatedBuffers();
    EXPECT_GE(whileHeld, afterStall);

    // The stall is over: each picture is shown and freed at once. Within two
    // windows (one of them whole) the buffers no longer needed are gone, one
    // spare stays.
    while (!held.empty()) {
        av_frame_free(&held.front());
        held.pop_front();
    }
    size_t fewestInUse = SIZE_MAX;
    for (int i = 0; i < 2 * FrameBufferPool::kTrimWindow; i++) {
        AVFrame* frame = decodeNext();
        ASSERT_NE(frame, nullptr);
        fewestInUse = std::min(fewestInUse, pool->allocatedBuffers() - pool->idleBuffers());
        av_frame_free(&frame);
    }
    EXPECT_LT(pool->allocatedBuffers(), whileHeld);
    EXPECT_LE(pool->allocatedBuffers(), fewestInUse + 2) << "in use at least " << fewestInUse;

    // A picture outlives its decoder and the decoder's pool reference.
    AVFrame* last = decodeNext();
    ASSERT_NE(last, nullptr);
    decoder.reset();
    std::weak_ptr<FrameBufferPool> weak = pool;
    pool.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(last->width, 320);
    av_frame_free(&last);
    EXPECT_TRUE(weak.expired());
}
