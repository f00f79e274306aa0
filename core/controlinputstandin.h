#pragma once

// Stand-in hooks of the control stream's input carrier, until the control
// stream is built: tests record here what the input stream hands over to
// sendInputPacketOnControlStream and flushControlChannel, and decide what
// controlPeerHasReliableInTransit answers.

#include <stdbool.h>
#include <stdint.h>

#include <atomic>

typedef int (*ControlInputRecorder)(const void* packet, int length, uint8_t channel, uint32_t flags, bool moreData);
typedef void (*ControlFlushRecorder)(void);

extern ControlInputRecorder controlInputRecorder;
extern ControlFlushRecorder controlFlushRecorder;
extern std::atomic<bool> controlInputInTransit;
