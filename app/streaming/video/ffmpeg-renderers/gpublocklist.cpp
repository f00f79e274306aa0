/*
 * Decides from PCI-style vendor and device ids whether a GPU's decoder must be avoided for a video
 * format. For vendor 0x8086 the decision uses a generation byte; for vendor 0x10DE it uses a table
 * of device-id ranges.
 */
#include "streaming/video/ffmpeg-renderers/gpublocklist.h"

#include "streaming/video/decoder.h"

namespace {

bool nvidiaWithoutHevc(uint32_t deviceId)
{
    struct Range {
        uint32_t first;
        uint32_t last;
    };
    // Both bounds of each range are inclusive: device 0x1000 falls in the first range, and 0x1667
    // matches the single-id range.
    static const Range ranges[] = {
        {0x0FC0, 0x103F}, {0x1180, 0x11FF}, {0x1280, 0x12BF}, {0x1340, 0x13FF},
        {0x1617, 0x161A}, {0x1667, 0x1667}, {0x17C0, 0x17FF},
    };
    for (const Range& range : ranges) {
        if (deviceId >= range.first && deviceId <= range.last) {
            return true;
        }
    }
    return false;
}

}

bool gpuDecodingBlocked(uint32_t vendorId, uint32_t deviceId, int videoFormat)
{
    const bool hevc = (videoFormat & VFMT_MASK_HEVC) != 0;
    if (vendorId == 0x8086) {
        // Only the high byte of the device id picks the generation. Device 0x1912 masks to 0x1900,
        // which blocks only the exact VFMT_HEVC_10BIT format, while 0x1616 masks to 0x1600 and
        // blocks every HEVC variant.
        switch (deviceId & 0xFF00) {
        case 0x1600:
        case 0x2200:
        case 0x0400:
        case 0x0A00:
        case 0x0D00:
            return hevc;
        case 0x1900:
            return videoFormat == VFMT_HEVC_10BIT;
        default:
            return false;
        }
    }
    if (vendorId == 0x10DE) {
        return hevc && nvidiaWithoutHevc(deviceId);
    }
    return false;
}
