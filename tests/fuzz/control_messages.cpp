// Feeds arbitrary datagrams to the control stream's message handling, as the
// receive thread hands them over. The first byte picks the host: encrypted
// with the extended IV form (Sunshine protocol, every product feature),
// encrypted with 16-byte IVs, plain generation 7, or generation 5. Queued
// controller feedback is delivered at once, so the listener sees every field.

#include "core/connection.h"
#include "core/controlinternal.h"
#include "core/lifecycle.h"
#include "core/streamstages.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

// Each callback adds into this volatile value, so the reads of the buffers it is handed cannot be
// dropped as unused.
volatile uint32_t sink;

// Reads every byte of the buffer, so a length larger than the data the handler really holds turns
// into an out-of-bounds read.
void touch(const void* data, size_t length)
{
    const uint8_t* bytes = (const uint8_t*)data;
    for (size_t i = 0; i < length; i++) {
        sink += bytes[i];
    }
}

void onLog(const char*, ...) {}
void onShape(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, uint16_t, const uint8_t* pixels, uint32_t length)
{
    touch(pixels, length);
}
void onClipboard(const char* text, int length)
{
    touch(text, (size_t)length);
}
void onAdaptive(uint16_t, uint8_t, uint8_t, uint8_t, const uint8_t* left, const uint8_t* right)
{
    // Ten bytes are read from each side, as many as this callback is assumed to receive.
    touch(left, 10);
    touch(right, 10);
}
void onBitrate(uint32_t a, uint32_t b)
{
    sink += a + b;
}
void onAudio(uint8_t state)
{
    sink += state;
}
void onCursor(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint8_t f)
{
    sink += a + b + c + d + f;
}
void onReset() {}

struct Host {
    const char* version;
    int encryptionEnabled;
};

const Host kHosts[] = {
    {"7.1.431.-1", 0x1},
    {"7.1.431.0", 0x0},
    {"7.1.430.0", 0x1},
    {"5.0.403.0", 0x1},
};

// Runs its body only on the first input. The listener table, input key and feature mask it sets
// stay in place for every later input.
void setUp()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    SESSION_EVENT_CALLBACKS listener;
    memset(&listener, 0, sizeof(listener));
    listener.logLine = onLog;
    SESSION_EVENT_CALLBACKS* events = &listener;
    VIDEO_SINK_CALLBACKS* video = nullptr;
    AUDIO_SINK_CALLBACKS* audio = nullptr;
    fillDefaultCallbacks(&video, &audio, &events);
    // The fuzzed entries are assigned after the copy, so they replace whatever
    // fillDefaultCallbacks put there.
    listenerCallbacks = *events;
    listenerCallbacks.adaptiveTriggerEffect = onAdaptive;
    listenerCallbacks.bitrateAcknowledged = onBitrate;
    listenerCallbacks.audioStateChanged = onAudio;
    listenerCallbacks.remoteCursorState = onCursor;
    listenerCallbacks.remoteCursorShape = onShape;
    listenerCallbacks.clipboardReceived = onClipboard;
    listenerCallbacks.audioResetRequested = onReset;
    for (int i = 0; i < 16; i++) {
        // Byte i of the key is 0x11 * i, so byte 2 is 0x22 and byte 15 is 0xFF.
        streamSettings.inputAesKey[i] = (uint8_t)(0x11 * i);
    }
    negotiatedFeatures = 0xFF;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 70000) {
        return 0;
    }
    setUp();
    // For example, a first byte of 6 picks index 2.
    const Host& host = kHosts[data[0] % 4];
    parseAppVersion(host.version, hostVersionQuad);
    encryptionEnabled = host.encryptionEnabled;
    // The version and encryption flag are set before the stream is prepared, so preparation sees
    // this input's host.
    prepareControlStream();

    int code = 0;
    // The size cap of 70000 keeps this length within int.
    handleControlDatagram(data + 1, (int)(size - 1), &code);
    blockingQueueSignalDrain(&ctl.asyncQueue);
    // Runs on this thread after the drain signal, so queued callbacks fire before the stream is
    // released below.
    ctrlAsyncCbThread(nullptr);

    releaseControlStream();
    return 0;
}
