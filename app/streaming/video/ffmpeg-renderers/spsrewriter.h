#pragma once

// Reading and rewriting of an H.264 sequence parameter set, for the decoder's
// fix-up of streams whose encoder keeps more reference frames than a
// low-latency decode needs. Parses bytes from the host: every read is
// bounds-checked and any malformed unit is refused.

#include <stddef.h>
#include <stdint.h>

struct H264SpsFields {
    int profileIdc = 0;
    int levelIdc = 0;
    int chromaFormatIdc = 1;
    int widthInMbs = 0;
    int heightInMapUnits = 0;
    uint32_t maxNumRefFrames = 0;
    bool hasVui = false;
    bool hasBitstreamRestriction = false;
    uint32_t maxNumReorderFrames = 0;
    uint32_t maxDecFrameBuffering = 0;
};

// Where the NAL unit of an Annex B chunk lies: nalStart is the offset of its
// header byte after the start code, nalEnd the offset of the next start code
// or the chunk's end. False without a start code.
bool findNalUnit(const uint8_t* data, size_t length, size_t* nalStart, size_t* nalEnd);

// Parses one SPS NAL unit (header byte first, emulation prevention bytes
// still in). False when it is not a complete, well-formed SPS.
bool readSps(const uint8_t* nal, size_t length, H264SpsFields* out);

// Copies an Annex B chunk holding an SPS into `out` with max_num_ref_frames
// and (when the VUI has bitstream restrictions) max_dec_frame_buffering set
// to `refFrames`. Returns the bytes written, or -1 when the SPS does not parse
// or the result does not fit in `capacity` (then `out` may hold partial data).
int rewriteSpsChunk(const uint8_t* chunk, size_t length, uint32_t refFrames, uint8_t* out, size_t capacity);
