#pragma once

// The stage operations of the control, video, audio and input streams that
// the connection runs (see the stage table in lifecycle.cpp), and the hooks
// the RTSP handshake and the SDP offer call into them.

#include <stdbool.h>
#include <stdint.h>

// Audio stream.
void prepareAudioStream(void);
// Opens the audio socket and starts pinging the host's audio port, as soon as
// the handshake knows it. 0 or an error.
int openAudioSocketAndPing(void);
int launchAudioStream(void* context, int flags);
void haltAudioStream(void);
void releaseAudioStream(void);

// Control stream.
int prepareControlStream(void);
int launchControlStream(void);
int haltControlStream(void);
void releaseControlStream(void);
// The video sink handles reference frame invalidation for the negotiated
// codec family.
bool decoderSupportsRfi(void);

// Video stream.
void prepareVideoStream(void);
int launchVideoStream(void* context, int flags);
void haltVideoStream(void);
void releaseVideoStream(void);

// Input stream.
void prepareInputStream(void);
int launchInputStream(void);
void haltInputStream(void);
void releaseInputStream(void);
// Relative mouse motion; -2 while the input stream is not running.
int postMouseDelta(short deltaX, short deltaY);
