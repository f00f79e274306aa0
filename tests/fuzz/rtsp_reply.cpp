// The host's RTSP replies, as the handshake reads them over TCP and over
// reliable UDP: the text parser and what the handshake then reads from the
// message.

#include "core/rtsp.h"
#include "core/rtspmessage.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > RTSP_MAX_REPLY_BYTES) {
        return 0;
    }
    RTSP_MESSAGE reply;
    if (openRtspReply((const char*)data, (int)size, &reply)) {
        for (RTSP_OPTION* option = reply.options; option != nullptr; option = option->next) {
            (void)strlen(option->name);
            (void)strlen(option->value);
        }
        (void)getRtspOption(reply.options, "Session");
        (void)getRtspOption(reply.options, "Transport");
        if (reply.payload != nullptr && reply.payloadLength > 0) {
            char* copy = (char*)malloc((size_t)reply.payloadLength);
            memcpy(copy, reply.payload, (size_t)reply.payloadLength);
            free(copy);
        }
        int length = 0;
        free(writeRtspText(&reply, &length));
        freeRtspMessage(&reply);
    }
    return 0;
}
