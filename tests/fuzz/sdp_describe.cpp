// The SDP text of the host's DESCRIBE reply: the codecs, host features,
// encryption bits and Opus layouts the client takes from it. The first input
// byte picks the client's audio layout and decoders, the second the host's
// codec bits; the rest is the text.

#include "core/connection.h"
#include "core/rtsp.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    static const int layouts[] = {AUDIO_LAYOUT_STEREO, AUDIO_LAYOUT_5_1, AUDIO_LAYOUT_7_1};
    streamSettings.audioLayout = layouts[(data[0] & 0x3) % 3];
    streamSettings.videoFormatMask = (data[0] & 0x4) ? 0xFFFF : VFMT_H264;
    streamSettings.clientFeatureFlags = 0xFF;
    int hostCodecs = data[1];

    // The handshake hands over the payload zero-terminated.
    size_t length = size - 2;
    char* text = (char*)malloc(length + 1);
    if (text == nullptr) {
        return 0;
    }
    memcpy(text, data + 2, length);
    text[length] = '\0';
    (void)parseDescribePayload(text, hostCodecs);
    free(text);
    return 0;
}
