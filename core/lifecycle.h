#pragma once

// The entry of the streaming core: one stream connection, started in eleven
// stages and undone in reverse, plus the small accessors the session and the
// host HTTP client use.

#include "core/corerecords.h"

#include <stddef.h>
#include <stdint.h>

// Result of a stage whose stream is not part of this build yet: the stage
// fails with it, and the stages reached so far are undone.
#define STAGE_NOT_AVAILABLE (-9001)

// Result of an attempt that abortConnectAttempt ended before its next stage:
// that stage did not run, and the stages reached so far are undone.
#define CONNECT_ATTEMPT_ABORTED (-9002)

// Checks and copies the records, then runs the stages. 0 when every stage
// completed, -1 for a refused record or setting, else the failing stage's
// error. Every failure has already undone what was reached. The caller's
// records are only read, and only during this call; the contexts must stay
// valid until disconnectStream returns.
int connectStream(const SERVER_INFORMATION* serverInfo, const STREAM_SETTINGS* settings,
                  const SESSION_EVENT_CALLBACKS* listener, const VIDEO_SINK_CALLBACKS* videoSink,
                  const AUDIO_SINK_CALLBACKS* audioSink, void* videoContext, int videoFlags, void* audioContext,
                  int audioFlags);

// Undoes the stages the last attempt reached, in reverse; safe to call at any
// time after connectStream returned, and twice in a row.
void disconnectStream(void);

// Makes a running connectStream give up at its next RTSP exchange or control
// stream wait, and at the latest before its next stage; no end-of-stream
// report follows. Callable from any thread, the listener's stageBegin
// included (the stage about to begin then does not run). An abort before
// connectStream began is forgotten when it begins.
void abortConnectAttempt(void);

// The stop event (see sockets.h) of the connection attempt: signalled with
// connectionInterrupted and reset when an attempt starts, so that a socket
// wait of the attempt ends at an abort at once. Made on first use and kept
// for the process; INVALID_SOCKET when it cannot be made.
int connectionStopEvent(void);

unsigned int getNegotiatedFeatures(void);
int hostFeatureBits(void);

// "&corever=1", appended to launch and resume requests.
const char* launchUrlSuffix(void);

uint64_t monotonicMicros(void);

// Reads "a.b.c.d" (any single separator) into four ints; missing parts are 0
// and a minus sign belongs to its number. Always 0.
int parseAppVersion(const char* text, int quad[4]);

// Resizes `block`; when that fails the old block is freed and the result is
// null.
void* reallocOrFree(void* block, size_t size);

// Whether hostVersionQuad is at least major.minor.patch.
bool hostVersionAtLeast(int major, int minor, int patch);

// A negative build number: the host speaks the extended (Sunshine) protocol.
bool hostIsSunshineProtocol(void);

// The listener's streamEnded slot while a connection runs: the first report
// of a connection that is neither being torn down nor aborted reaches the
// caller's streamEnded once, on an "AsyncTerm" thread; every later one is
// dropped.
void scheduleConnectionTermination(int error);

// Settles remoteMode 2 (decide automatically) from remoteAddress: a
// NAT64-synthesized or non-private address is remote, and its packet size is
// capped for the address family. 0 and 1 are left alone.
void decideRemoteMode(void);

// One row of the stage table. Stage n runs `run`; the stages reached are
// undone through `undo` (with `undoText` logged around it; a null undoText
// means nothing to undo). `failureFormat` logs a failing run's error.
typedef struct CONNECTION_STAGE {
    const char* startText;
    const char* failureFormat;
    int (*run)(void);
    const char* undoText;
    void (*undo)(void);
} CONNECTION_STAGE;

// Indexed by stage number; row 0 (CONNECT_STAGE_NONE) is not run.
extern CONNECTION_STAGE connectionStages[CONNECT_STAGE_MAX];
