#pragma once

// A tap in front of the control stream's input carrier, for the input
// stream's tests: while a recorder is installed, what the input stream hands
// to sendInputPacketOnControlStream and flushControlChannel goes to the
// recorder instead of the host, and controlPeerHasReliableInTransit answers
// from controlInputInTransit. Nothing is installed in the product.

#include <stdbool.h>
#include <stdint.h>

#include <atomic>

typedef int (*ControlInputRecorder)(const void* packet, int length, uint8_t channel, uint32_t flags, bool moreData);
typedef void (*ControlFlushRecorder)(void);

extern std::atomic<ControlInputRecorder> controlInputRecorder;
extern std::atomic<ControlFlushRecorder> controlFlushRecorder;
extern std::atomic<bool> controlInputInTransit;
