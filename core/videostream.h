#pragma once

// The video stream stage (prepare, launch, halt and release are declared in
// streamstages.h). This header adds what the stream counts about the
// datagrams it refused.

#include <stdint.h>

typedef struct VIDEO_STREAM_COUNTERS {
    // From an address or port other than the host's video sender.
    uint32_t foreignDatagrams;
    // Too short or too long, or a header field out of range.
    uint32_t malformedDatagrams;
    // Encrypted datagrams of frames already behind the RTP queue.
    uint32_t staleEncryptedDatagrams;
    // Encrypted datagrams whose tag did not match.
    uint32_t undecryptableDatagrams;
} VIDEO_STREAM_COUNTERS;

// Counts of the current (or last) stream; read from any thread.
void videoStreamCounters(VIDEO_STREAM_COUNTERS* counters);
