/*
 * Parses an H.264 sequence parameter set bit by bit and re-encodes it with new reference-frame
 * counts. parse() unescapes nothing itself: callers first strip emulation prevention bytes with
 * unescape(), then parse() walks every field up to the VUI, refusing out-of-range values, and
 * records the bit spans of max_num_ref_frames, max_dec_frame_buffering and the stop bit.
 * rewriteSpsChunk() copies the unescaped bits around those spans into a BitWriter, writes the new
 * values in their place, then re-escapes and splices the result between the chunk's original
 * prefix and suffix.
 */
#include "streaming/video/ffmpeg-renderers/spsrewriter.h"

#include <string.h>

#include <vector>

namespace {

// Bits of an RBSP, most significant bit first.
class BitReader {
public:
    // Keeps only a reference to `bytes`, so the vector must outlive the reader; in parse() it is
    // the caller's unescaped RBSP.
    BitReader(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}

    bool ok() const { return m_ok; }
    size_t position() const { return m_pos; }
    size_t size() const { return m_bytes.size() * 8; }

    // Reading past the end yields 0 and clears ok() for good, so a run of fields can be read and
    // checked once afterwards.
    uint32_t bit()
    {
        if (m_pos >= size()) {
            m_ok = false;
            return 0;
        }
        uint32_t value = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        m_pos++;
        return value;
    }

    uint32_t bits(int count)
    {
        uint32_t value = 0;
        for (int i = 0; i < count; i++) {
            value = (value << 1) | bit();
        }
        return value;
    }

    // Exp-Golomb decode: for bits 00111 two zeros are counted, the 1 ends the prefix, bits(2)
    // reads 3, giving (4 - 1) + 3 = 6.
    uint32_t ue()
    {
        int zeros = 0;
        while (bit() == 0) {
            // More than 31 leading zeros cannot give a 32-bit value, and the end of data also
            // stops the loop, since bit() then keeps returning 0.
            if (!m_ok || ++zeros > 31) {
                m_ok = false;
                return 0;
            }
        }
        if (zeros == 0) {
            return 0;
        }
        return (uint32_t)((1ull << zeros) - 1 + bits(zeros));
    }

    // Maps codes 1, 2, 3, 4 to 1, -1, 2, -2; code 0 is 0.
    int32_t se()
    {
        uint32_t code = ue();
        return (code & 1) ? (int32_t)((code + 1) / 2) : -(int32_t)(code / 2);
    }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_pos = 0;
    bool m_ok = true;
};

// Writes bits most significant first, appending a zero byte each time a new byte boundary is
// reached, so only 1 bits need setting.
class BitWriter {
public:
    void bit(uint32_t value)
    {
        if (m_count % 8 == 0) {
            m_bytes.push_back(0);
        }
        if (value) {
            m_bytes.back() |= (uint8_t)(0x80 >> (m_count % 8));
        }
        m_count++;
    }

    // Exp-Golomb encode: for 6 the code is 7, length ends at 2 (7 >> 2 == 1), so it writes 00 then
    // 111, the exact inverse of BitReader::ue().
    void ue(uint32_t value)
    {
        const uint64_t code = (uint64_t)value + 1;
        int length = 0;
        while ((code >> length) > 1) {
            length++;
        }
        for (int i = 0; i < length; i++) {
            bit(0);
        }
        for (int i = length; i >= 0; i--) {
            bit((uint32_t)(code >> i) & 1);
        }
    }

    void copy(const std::vector<uint8_t>& from, size_t begin, size_t end)
    {
        for (size_t i = begin; i < end; i++) {
            bit((from[i / 8] >> (7 - i % 8)) & 1);
        }
    }

    // Writes the stop bit and pads with zeros to a byte boundary, as an RBSP ends.
    void trailingBits()
    {
        bit(1);
        while (m_count % 8 != 0) {
            bit(0);
        }
    }

    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_count = 0;
};

// Drops each 0x03 that follows two or more zeros, e.g. 00 00 03 01 becomes 00 00 01; the count
// restarts after the dropped byte.
std::vector<uint8_t> unescape(const uint8_t* data, size_t length)
{
    std::vector<uint8_t> rbsp;
    rbsp.reserve(length);
    int zeros = 0;
    for (size_t i = 0; i < length; i++) {
        if (zeros >= 2 && data[i] == 0x03) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

// Inserts 0x03 before any byte up to 0x03 that follows two zeros, e.g. 00 00 01 becomes 00 00 03
// 01, so no start code appears inside the unit.
void escapeInto(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out)
{
    int zeros = 0;
    for (uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 0x03) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
}

// Reads the delta-coded scaling list only to move past it; once nextScale becomes 0 no more deltas
// are read and the remaining entries repeat lastScale.
bool skipScalingList(BitReader& r, int size)
{
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < size; j++) {
        if (nextScale != 0) {
            int32_t delta = r.se();
            if (!r.ok() || delta < -128 || delta > 127) {
                return false;
            }
            nextScale = (lastScale + delta + 256) % 256;
        }
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
    return r.ok();
}

// Skips HRD parameters: at most 32 CPB entries of two ue() values and a flag, between the 8 bits
// of scale fields and the 20 bits of four 5-bit fields.
bool skipHrd(BitReader& r)
{
    uint32_t cpbCount = r.ue() + 1;
    if (!r.ok() || cpbCount > 32) {
        return false;
    }
    r.bits(8);
    for (uint32_t i = 0; i < cpbCount; i++) {
        r.ue();
        r.ue();
        r.bit();
    }
    r.bits(20);
    return r.ok();
}

// Bit ranges of the two fields the rewrite replaces, in RBSP bits.
struct FieldSpans {
    size_t refStart = 0, refEnd = 0;
    size_t decStart = 0, decEnd = 0;
    size_t payloadEnd = 0; // position of the stop bit
};

// Fills `out` and `spans` from an unescaped SPS; each bounded field is checked as it is read, so a
// corrupt value cannot drive later reads through loops of arbitrary length.
bool parse(const std::vector<uint8_t>& rbsp, H264SpsFields* out, FieldSpans* spans)
{
    BitReader r(rbsp);
    r.bit(); // forbidden_zero_bit
    r.bits(2);
    if (r.bits(5) != 7) {
        return false;
    }
    out->profileIdc = (int)r.bits(8);
    r.bits(8);
    out->levelIdc = (int)r.bits(8);
    if (r.ue() > 31) {
        return false;
    }
    // These profile values are the ones whose SPS carries chroma format, bit depths and scaling
    // matrices; other profiles keep the 4:2:0 default.
    switch (out->profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135: {
        out->chromaFormatIdc = (int)r.ue();
        if (out->chromaFormatIdc > 3) {
            return false;
        }
        if (out->chromaFormatIdc == 3) {
            r.bit();
        }
        if (r.ue() > 6 || r.ue() > 6) {
            return false;
        }
        r.bit();
        if (r.bit()) {
            // Six 4x4 lists of 16 entries, then two 8x8 lists of 64 entries, or six of them when
            // chroma is 4:4:4.
            const int lists = out->chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists; i++) {
                if (r.bit() && !skipScalingList(r, i < 6 ? 16 : 64)) {
                    return false;
                }
            }
        }
        break;
    }
    default:
        break;
    }
    if (r.ue() > 12) {
        return false;
    }
    const uint32_t pocType = r.ue();
    if (pocType == 0) {
        if (r.ue() > 12) {
            return false;
        }
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) {
            return false;
        }
        for (uint32_t i = 0; i < cycle && r.ok(); i++) {
            r.se();
        }
    } else if (pocType != 2) {
        return false;
    }

    // Bit positions before and after max_num_ref_frames let the rewrite replace it even when the
    // new value has a different code length.
    spans->refStart = r.position();
    out->maxNumRefFrames = r.ue();
    spans->refEnd = r.position();
    r.bit();
    // Picture sizes in macroblocks; anything beyond a 16-bit count is not
    // a picture any decoder takes.
    const uint32_t widthMinus1 = r.ue();
    const uint32_t heightMinus1 = r.ue();
    if (widthMinus1 > 0xFFFF || heightMinus1 > 0xFFFF) {
        return false;
    }
    out->widthInMbs = (int)widthMinus1 + 1;
    out->heightInMapUnits = (int)heightMinus1 + 1;
    if (!r.bit()) {
        r.bit();
    }
    r.bit();
    if (r.bit()) {
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    out->hasVui = r.bit() != 0;
    if (out->hasVui) {
        if (r.bit() && r.bits(8) == 255) {
            r.bits(32);
        }
        if (r.bit()) {
            r.bit();
        }
        if (r.bit()) {
            r.bits(4);
            if (r.bit()) {
                r.bits(24);
            }
        }
        if (r.bit()) {
            r.ue();
            r.ue();
        }
        if (r.bit()) {
            r.bits(32);
            r.bits(32);
            r.bit();
        }
        const bool nalHrd = r.bit() != 0;
        if (nalHrd && !skipHrd(r)) {
            return false;
        }
        const bool vclHrd = r.bit() != 0;
        if (vclHrd && !skipHrd(r)) {
            return false;
        }
        if (nalHrd || vclHrd) {
            r.bit();
        }
        r.bit();
        out->hasBitstreamRestriction = r.bit() != 0;
        if (out->hasBitstreamRestriction) {
            r.bit();
            r.ue();
            r.ue();
            r.ue();
            r.ue();
            out->maxNumReorderFrames = r.ue();
            // Only recorded with bitstream restrictions; otherwise decStart and decEnd stay 0 and
            // the rewrite does not use them.
            spans->decStart = r.position();
            out->maxDecFrameBuffering = r.ue();
            spans->decEnd = r.position();
        }
    }
    if (!r.ok()) {
        return false;
    }

    // What follows is the stop bit and alignment zeros.
    size_t stop = r.size();
    while (stop > 0) {
        stop--;
        if ((rbsp[stop / 8] >> (7 - stop % 8)) & 1) {
            break;
        }
    }
    // Refused when no 1 bit exists at all or the stop bit lies before the fields just read,
    // meaning the unit ended early.
    if (stop < r.position() || ((rbsp[stop / 8] >> (7 - stop % 8)) & 1) == 0) {
        return false;
    }
    spans->payloadEnd = stop;
    return true;
}

}

// A 4-byte start code 00 00 00 01 is found one byte in, at its 00 00 01; nalStart points at the
// NAL header byte.
bool findNalUnit(const uint8_t* data, size_t length, size_t* nalStart, size_t* nalEnd)
{
    size_t i = 0;
    while (i + 3 <= length && !(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)) {
        i++;
    }
    if (i + 3 > length) {
        return false;
    }
    *nalStart = i + 3;
    size_t j = *nalStart;
    // The unit ends at the next 00 00 01 or at 00 00 00 (trailing zeros or a 4-byte start code);
    // without one it runs to the chunk's end.
    while (j + 3 <= length && !(data[j] == 0 && data[j + 1] == 0 && (data[j + 2] == 1 || data[j + 2] == 0))) {
        j++;
    }
    *nalEnd = j + 3 <= length ? j : length;
    return *nalEnd > *nalStart;
}

bool readSps(const uint8_t* nal, size_t length, H264SpsFields* out)
{
    FieldSpans spans;
    return parse(unescape(nal, length), out, &spans);
}

int rewriteSpsChunk(const uint8_t* chunk, size_t length, uint32_t refFrames, uint8_t* out, size_t capacity)
{
    size_t nalStart = 0, nalEnd = 0;
    if (!findNalUnit(chunk, length, &nalStart, &nalEnd)) {
        return -1;
    }
    // The header byte is part of the RBSP, so parse() and the copy below both start at bit 0.
    const std::vector<uint8_t> rbsp = unescape(chunk + nalStart, nalEnd - nalStart);
    H264SpsFields fields;
    FieldSpans spans;
    if (!parse(rbsp, &fields, &spans)) {
        return -1;
    }

    BitWriter w;
    // Copies all bits before max_num_ref_frames unchanged, then writes refFrames; e.g. replacing 4
    // (00101) by 1 (010) shortens the rest by two bits, which trailingBits() realigns.
    w.copy(rbsp, 0, spans.refStart);
    w.ue(refFrames);
    if (fields.hasBitstreamRestriction) {
        w.copy(rbsp, spans.refEnd, spans.decStart);
        w.ue(refFrames);
        w.copy(rbsp, spans.decEnd, spans.payloadEnd);
    } else {
        w.copy(rbsp, spans.refEnd, spans.payloadEnd);
    }
    // The original stop bit and padding are not copied (copying stops at payloadEnd), so they are
    // written anew after the shifted payload.
    w.trailingBits();

    // Bytes before the NAL unit (start code) and after it are kept as they were; only the unit
    // itself is re-escaped.
    std::vector<uint8_t> result(chunk, chunk + nalStart);
    escapeInto(w.bytes(), result);
    result.insert(result.end(), chunk + nalEnd, chunk + length);
    // The whole result is built first, so `out` is untouched when it does not fit.
    if (result.size() > capacity) {
        return -1;
    }
    memcpy(out, result.data(), result.size());
    return (int)result.size();
}
