// The H.264 SPS reader and rewriter against streams made by the ffmpeg tool:
// the rewritten fields are read back by FFmpeg's own header tracer, and the
// rewritten stream decodes to the same pictures with libavcodec.

#include "streaming/video/ffmpeg-renderers/spsrewriter.h"
#include "streaming/video/ffmpeg-renderers/testframes.h"

#include "videotestutil.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace videotest;

namespace {

// Every decoded picture's planes, concatenated.
std::vector<std::vector<uint8_t>> decodeAll(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> pictures;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // AV_EF_EXPLODE makes the decoder reject bitstream errors instead of concealing them, so a
    // damaged rewrite fails avcodec_send_packet rather than quietly changing pictures.
    context->err_recognition = AV_EF_EXPLODE;
    // On failure the empty result fails the caller's picture-count assertion.
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return pictures;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            std::vector<uint8_t> planes;
            // Any format other than yuv444p is treated as 4:2:0; at 352x288 that copies 352x288
            // luma plus two 176x144 chroma planes, 152064 bytes per picture.
            const int chromaShift = frame->format == AV_PIX_FMT_YUV444P ? 0 : 1;
            for (int p = 0; p < 3; p++) {
                const int rows = p == 0 ? frame->height : frame->height >> chromaShift;
                const int width = p == 0 ? frame->width : frame->width >> chromaShift;
                for (int y = 0; y < rows; y++) {
                    // Only `width` bytes of each row are kept, dropping line padding so pictures
                    // compare by content.
                    planes.insert(planes.end(), frame->data[p] + (size_t)y * frame->linesize[p],
                                  frame->data[p] + (size_t)y * frame->linesize[p] + width);
                }
            }
            pictures.push_back(std::move(planes));
        }
    };
    // Each access unit's NAL units are joined into a single packet.
    for (const auto& unit : splitAccessUnits(stream)) {
        std::vector<uint8_t> bytes;
        for (const auto& nal : unit) {
            bytes.insert(bytes.end(), nal.begin(), nal.end());
        }
        packet->data = bytes.data();
        packet->size = (int)bytes.size();
        EXPECT_EQ(avcodec_send_packet(context, packet), 0);
        drain();
    }
    // A null packet flushes the decoder, and the final drain collects any pictures it still held.
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return pictures;
}

// FFmpeg's header tracer's value of a field in the stream's first SPS; -1 when absent.
long tracedField(const std::string& path, const std::string& field)
{
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    // The trace_headers filter prints each header field; stream copy to the null muxer of only the
    // first frame keeps the run short.
    ffmpeg.start("ffmpeg", {"-hide_banner", "-i", QString::fromStdString(path), "-c", "copy", "-bsf:v",
                            "trace_headers", "-frames:v", "1", "-f", "null", "-"});
    if (!ffmpeg.waitForFinished(30000)) {
        // A timeout returns -2, kept apart from -1 for a missing field.
        return -2;
    }
    const std::string output = ffmpeg.readAll().toStdString();
    // The field name must follow whitespace so it cannot match the tail of a longer name; the
    // first match comes from the first SPS in the output.
    const std::regex line("\\s" + field + "\\s+[01]+ = (\\d+)");
    std::smatch match;
    if (!std::regex_search(output, match, line)) {
        return -1;
    }
    return std::stol(match[1]);
}

std::vector<uint8_t> rewriteStream(const std::vector<uint8_t>& stream, bool* rewroteOne)
{
    std::vector<uint8_t> out;
    *rewroteOne = false;
    for (const auto& nal : splitNalUnits(stream)) {
        // NAL type 7 is an SPS; everything else is copied unchanged.
        if (h264NalType(nal) != 7) {
            out.insert(out.end(), nal.begin(), nal.end());
            continue;
        }
        // The output buffer allows 16 bytes of growth; the 1 passed next is the value
        // max_num_ref_frames is later expected to read back.
        std::vector<uint8_t> rewritten(nal.size() + 16);
        const int written = rewriteSpsChunk(nal.data(), nal.size(), 1, rewritten.data(), rewritten.size());
        EXPECT_GT(written, 0) << "the SPS did not parse";
        // A failed rewrite keeps the original SPS, so the stream stays decodable while the
        // expectation above reports the failure.
        if (written <= 0) {
            out.insert(out.end(), nal.begin(), nal.end());
            continue;
        }
        *rewroteOne = true;
        out.insert(out.end(), rewritten.begin(), rewritten.begin() + written);
    }
    return out;
}

struct StreamCase {
    const char* name;
    std::vector<std::string> encoder;
    int frames;
    int expectedProfile;
    int expectedChroma;
    // Profile and chroma are the raw profile_idc and chroma_format_idc values the reader must
    // return.
    bool picturesMatch; // the stream uses one reference frame, so pictures are unchanged
};

TEST(SpsRewriter, RewrittenStreamsKeepEveryOtherFieldAndDecode)
{
    const StreamCase cases[] = {
        {"high", {"-profile:v", "high", "-pix_fmt", "yuv420p", "-x264-params", "ref=1:bframes=0"}, 3, 100, 1, true},
        {"baseline", {"-profile:v", "baseline", "-pix_fmt", "yuv420p", "-x264-params", "ref=1"}, 3, 66, 1, true},
        {"high 4:4:4", {"-profile:v", "high444", "-pix_fmt", "yuv444p", "-x264-params", "ref=1:bframes=0"}, 3, 244, 3,
         true},
        {"HRD parameters", {"-pix_fmt", "yuv420p", "-b:v", "800k", "-maxrate", "800k", "-bufsize", "400k",
                            "-x264-params", "nal-hrd=cbr:ref=1:bframes=0"}, 3, 100, 1, true},
        {"scaling matrices", {"-pix_fmt", "yuv420p", "-x264-params", "cqm=jvt:ref=1:bframes=0"}, 3, 100, 1, true},
        {"interlaced", {"-pix_fmt", "yuv420p", "-x264-params", "interlaced=1:ref=1:bframes=0"}, 3, 100, 1, true},
        {"four reference frames", {"-pix_fmt", "yuv420p", "-x264-params", "ref=4:bframes=2"}, 1, 100, 1, true},
    };

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = dir.filePath("original.h264").toStdString();
        // 352 pixels wide is 22 macroblocks, so widthInMbs is 22 and pic_width_in_mbs_minus1 is
        // 21.
        std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=s=352x288:r=30", "-frames:v",
                                      std::to_string(c.frames), "-c:v", "libx264"};
        args.insert(args.end(), c.encoder.begin(), c.encoder.end());
        // Access unit delimiters let splitAccessUnits split the stream in decodeAll.
        args.insert(args.end(), {"-bsf:v", "h264_metadata=aud=insert", "-f", "h264", original});
        ASSERT_EQ(runFfmpeg(args), "");
        const std::vector<uint8_t> stream = readFile(original);

        // The reader sees what the encoder wrote.
        H264SpsFields before;
        bool foundSps = false;
        for (const auto& nal : splitNalUnits(stream)) {
            if (h264NalType(nal) == 7) {
                size_t start = 0, end = 0;
                // findNalUnit gives the bounds after the start code, and readSps reads only those
                // bytes.
                ASSERT_TRUE(findNalUnit(nal.data(), nal.size(), &start, &end));
                ASSERT_TRUE(readSps(nal.data() + start, end - start, &before));
                foundSps = true;
                break;
            }
        }
        ASSERT_TRUE(foundSps);
        EXPECT_EQ(before.profileIdc, c.expectedProfile);
        EXPECT_EQ(before.chromaFormatIdc, c.expectedChroma);
        EXPECT_EQ(before.widthInMbs, 22);
        // The reader's reference count must agree with FFmpeg's own trace of the original stream.
        EXPECT_EQ((long)before.maxNumRefFrames, tracedField(original, "max_num_ref_frames"));

        bool rewrote = false;
        const std::vector<uint8_t> rewritten = rewriteStream(stream, &rewrote);
        ASSERT_TRUE(rewrote);
        const std::string rewrittenPath = dir.filePath("rewritten.h264").toStdString();
        // The rewritten stream is written to disk because the tracer reads from a path.
        std::ofstream(rewrittenPath, std::ios::binary).write((const char*)rewritten.data(), (long)rewritten.size());

        EXPECT_EQ(tracedField(rewrittenPath, "max_num_ref_frames"), 1);
        // max_dec_frame_buffering exists only when the SPS carries bitstream restriction, so it is
        // checked only then.
        if (before.hasBitstreamRestriction) {
            EXPECT_EQ(tracedField(rewrittenPath, "max_dec_frame_buffering"), 1);
        }
        EXPECT_EQ(tracedField(rewrittenPath, "pic_width_in_mbs_minus1"), 21) << "a field after the rewrite moved";

        const auto originalPictures = decodeAll(stream);
        const auto rewrittenPictures = decodeAll(rewritten);
        // Both streams must decode to exactly as many pictures as were encoded.
        ASSERT_EQ((int)originalPictures.size(), c.frames);
        ASSERT_EQ(rewrittenPictures.size(), originalPictures.size());
        if (c.picturesMatch) {
            for (size_t i = 0; i < originalPictures.size(); i++) {
                EXPECT_TRUE(originalPictures[i] == rewrittenPictures[i]) << "picture " << i << " differs";
            }
        }
    }
}

TEST(SpsRewriter, EmbeddedH264TestFrameIsRewritable)
{
    const TestFrame* frame = testFrameFor(VFMT_H264);
    ASSERT_NE(frame, nullptr);
    const auto nals = splitNalUnits(std::vector<uint8_t>(frame->data, frame->data + frame->length));
    ASSERT_FALSE(nals.empty());
    ASSERT_EQ(h264NalType(nals[0]), 7);
    std::vector<uint8_t> out(nals[0].size() + 16);
    const int written = rewriteSpsChunk(nals[0].data(), nals[0].size(), 1, out.data(), out.size());
    ASSERT_GT(written, 0);
    size_t start = 0, end = 0;
    ASSERT_TRUE(findNalUnit(out.data(), (size_t)written, &start, &end));
    // A third byte of 1 means a three-byte start code, otherwise a four-byte one; the rewrite must
    // keep the same length, so the payload starts at 3 or 4.
    EXPECT_EQ(start, nals[0][2] == 1 ? 3u : 4u) << "the start code is kept";
    H264SpsFields fields;
    ASSERT_TRUE(readSps(out.data() + start, end - start, &fields));
    EXPECT_EQ(fields.maxNumRefFrames, 1u);
    // The embedded SPS describes 80x45 macroblock units, i.e. 1280x720 pictures.
    EXPECT_EQ(fields.widthInMbs, 80);
    EXPECT_EQ(fields.heightInMapUnits, 45);
}

TEST(SpsRewriter, RefusesMalformedUnits)
{
    const TestFrame* frame = testFrameFor(VFMT_H264);
    const auto nals = splitNalUnits(std::vector<uint8_t>(frame->data, frame->data + frame->length));
    const std::vector<uint8_t> sps = nals[0];
    std::vector<uint8_t> truncated(sps.begin(), sps.begin() + 8);
    std::vector<uint8_t> notSps = sps;
    // Byte 4 is the NAL header after a four-byte start code; the top three bits are kept and the
    // type becomes 8, a PPS.
    notSps[4] = (uint8_t)((notSps[4] & 0xE0) | 8);
    // A valid SPS header and fixed fields followed only by zero bytes, so the first exp-Golomb
    // code never ends within 32 bits.
    std::vector<uint8_t> longExpGolomb{0, 0, 1, 0x67, 100, 0, 40, 0, 0, 0, 0, 0, 0};

    struct MalformedCase {
        const char* fault;
        std::vector<uint8_t> bytes;
        size_t capacity;
    };
    const MalformedCase cases[] = {
        {"empty", {}, 64},
        {"no start code", {0x67, 0x64, 0x00, 0x1f}, 64},
        {"start code only", {0, 0, 1}, 64},
        {"cut short", truncated, 64},
        {"a PPS, not an SPS", notSps, 64},
        {"exp-Golomb code of 32 zero bits", longExpGolomb, 64},
        {"result does not fit", sps, sps.size() - 4},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.fault);
        // The buffer always has at least one byte, while the capacity passed is the case's own;
        // the last case allows four bytes fewer than the input SPS.
        std::vector<uint8_t> out(std::max<size_t>(c.capacity, 1));
        // Every malformed or oversized case must return -1.
        EXPECT_EQ(rewriteSpsChunk(c.bytes.data(), c.bytes.size(), 1, out.data(), c.capacity), -1);
    }
}

}
