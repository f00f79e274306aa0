// The launcher's decoder capability probe over test decoders of our own: the
// order in which it tries decoder selections and formats, and which decoder
// answers which of its four results.

#include "streaming/session.h"
#include "streaming/video/decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace {

// A table entry's traits: which answers a test decoder gives when the probe asks it.
struct Traits {
    bool hardware = false;
    bool fullScreenOnly = false;
    bool hdr = false;
    QSize limit = QSize(0, 0);
};

class TraitsDecoder : public IVideoDecoder {
public:
    explicit TraitsDecoder(Traits traits) : m_traits(traits) {}
    // Always initialises: a trial pair listed in a case's table stands for a decoder that works on
    // this PC.
    bool initialize(PDECODER_PARAMETERS) override { return true; }
    bool usesHardwareDecoding() override { return m_traits.hardware; }
    bool requiresFullScreen() override { return m_traits.fullScreenOnly; }
    bool supportsHdrOutput() override { return m_traits.hdr; }
    int capabilityFlags() override { return 0; }
    int preferredColorSpace() override { return COLORSPACE_BT709; }
    int preferredColorRange() override { return COLORRANGE_LIMITED; }
    QSize resolutionLimit() override { return m_traits.limit; }
    int feedFrameUnit(VIDEO_FRAME_UNIT*) override { return 0; }
    void drawOnMainThread() override {}
    void applyHdrMode(bool) override {}
    bool handleWindowChange(PWINDOW_CHANGE_RECORD) override { return true; }

private:
    Traits m_traits;
};

using Trial = std::pair<int, int>; // decoder selection, video format

// The probe's four outputs, gathered so one comparison per field can check a case.
struct Outcome {
    bool hardware;
    bool fullScreenOnly;
    bool hdr;
    QSize limit;
};

// The expected trial lists show the probe order: hardware HEVC 10-bit, hardware AV1 10-bit,
// software HEVC 10-bit, software AV1 10-bit, hardware HEVC, automatic H.264. The HDR answer comes
// from the first 10-bit decoder that initialises, and later 10-bit trials are then skipped. If a
// hardware HEVC 10-bit decoder answers, nothing else is tried.
TEST(DecoderSupportProbe, TriesDecodersInOrderAndTakesEachAnswerFromTheRightOne)
{
    const Trial hwMain10{VDS_FORCE_HARDWARE, VFMT_HEVC_10BIT};
    const Trial hwAv110{VDS_FORCE_HARDWARE, VFMT_AV1_10BIT};
    const Trial swMain10{VDS_FORCE_SOFTWARE, VFMT_HEVC_10BIT};
    const Trial swAv110{VDS_FORCE_SOFTWARE, VFMT_AV1_10BIT};
    const Trial hwHevc{VDS_FORCE_HARDWARE, VFMT_HEVC};
    const Trial autoH264{VDS_AUTO, VFMT_H264};
    // Outputs a probe leaves alone keep these.
    const Outcome before{true, true, true, QSize(7, 7)};

    struct Case {
        const char* name;
        std::map<Trial, Traits> decoders; // the trials that initialise
        std::vector<Trial> expectedTrials;
        Outcome expected;
    };
    // In the third case, AV1 10-bit sets HDR, but the limit 1920x1080 and full-screen-only come
    // from hardware HEVC. The software HEVC 10-bit entry is never asked.
    const Case cases[] = {
        {"a hardware Main10 decoder answers everything",
         {{hwMain10, {true, true, true, QSize(3840, 2160)}}, {autoH264, {false, false, false, QSize()}}},
         {hwMain10},
         {true, true, true, QSize(3840, 2160)}},
        {"software decoding only: no hardware acceleration",
         {{swMain10, {false, false, false, QSize(0, 0)}}, {autoH264, {false, false, false, QSize(0, 0)}}},
         {hwMain10, hwAv110, swMain10, hwHevc, autoH264},
         {false, false, false, QSize(0, 0)}},
        {"HDR from a hardware AV1 decoder, decoding from 8-bit hardware HEVC",
         {{hwAv110, {true, false, true, QSize(0, 0)}},
          {swMain10, {false, false, false, QSize(0, 0)}},
          {hwHevc, {true, true, false, QSize(1920, 1080)}}},
         {hwMain10, hwAv110, hwHevc},
         {true, true, true, QSize(1920, 1080)}},
        {"the software AV1 decoder is the last HDR answer",
         {{swAv110, {false, false, true, QSize(0, 0)}}, {autoH264, {false, false, false, QSize(0, 0)}}},
         {hwMain10, hwAv110, swMain10, swAv110, hwHevc, autoH264},
         {false, false, true, QSize(0, 0)}},
        {"no decoder at all: HDR false, the rest as it was",
         {},
         {hwMain10, hwAv110, swMain10, swAv110, hwHevc, autoH264},
         {before.hardware, before.fullScreenOnly, false, before.limit}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Trial> trials;
        // Records every trial in order and returns null for pairs missing from the case's table,
        // as a decoder that fails to initialise would.
        const Session::TestDecoderMaker maker = [&](int selection, int format) -> std::unique_ptr<IVideoDecoder> {
            trials.emplace_back(selection, format);
            const auto found = c.decoders.find({selection, format});
            if (found == c.decoders.end()) {
                return nullptr;
            }
            return std::make_unique<TraitsDecoder>(found->second);
        };
        // Starting from `before` lets the last case show which outputs a probe that finds nothing
        // leaves untouched.
        Outcome got = before;
        Session::probeDecoderSupport(maker, got.hardware, got.fullScreenOnly, got.hdr, got.limit);
        // Compared exactly, so an extra, skipped or reordered trial fails the case.
        EXPECT_EQ(trials, c.expectedTrials);
        EXPECT_EQ(got.hardware, c.expected.hardware);
        EXPECT_EQ(got.fullScreenOnly, c.expected.fullScreenOnly);
        EXPECT_EQ(got.hdr, c.expected.hdr);
        EXPECT_EQ(got.limit, c.expected.limit);
    }
}

}
