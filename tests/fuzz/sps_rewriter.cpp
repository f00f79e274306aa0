// Feeds arbitrary bytes, as a host's SPS chunk, to the SPS reader and rewriter.

#include "streaming/video/ffmpeg-renderers/spsrewriter.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    H264SpsFields fields;
    readSps(data, size, &fields);

    std::vector<uint8_t> out(size + 16);
    const int written = rewriteSpsChunk(data, size, 1, out.data(), out.size());
    if (written > (int)out.size()) {
        __builtin_trap();
    }
    return 0;
}
