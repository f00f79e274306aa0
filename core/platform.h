#pragma once

// The core's platform layer in one include: threads and clocks, the blocking
// queue, ciphers, the byte buffer, sockets, plus the start-up and shut-down
// that bracket one connection attempt.

#include "core/blockingqueue.h"
#include "core/bytebuffer.h"
#include "core/cipher.h"
#include "core/platformthreads.h"
#include "core/sockets.h"

#include <stdbool.h>
#include <stddef.h>

// Copies `src` into `dest`. When it does not fit, dest is left empty (never
// cut) and the result is false.
bool safeStrcpy(char* dest, size_t destSize, const char* src);

// First clock reading, socket library and reliable-UDP start-up (their error
// is returned) and the low-latency network mode.
int platformStartup(void);
// Undoes platformStartup.
void platformShutdown(void);
