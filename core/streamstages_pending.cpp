// The video, audio and input streams are not part of this build yet.
// Until each one is, its preparation and release do nothing (they have no
// failure of their own), and its start fails with STAGE_NOT_AVAILABLE so that
// a connection stops there and undoes what it reached. Each block below is
// replaced by the stream's own implementation.

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/streamstages.h"

static int streamNotAvailable(const char* stream)
{
    coreLog("The %s stream is not available in this build\n", stream);
    return STAGE_NOT_AVAILABLE;
}

// Audio stream.
void prepareAudioStream(void) {}
int openAudioSocketAndPing(void)
{
    return STAGE_NOT_AVAILABLE;
}
int launchAudioStream(void*, int)
{
    return streamNotAvailable("audio");
}
void haltAudioStream(void) {}
void releaseAudioStream(void) {}

// Video stream.
void prepareVideoStream(void) {}
int launchVideoStream(void*, int)
{
    return streamNotAvailable("video");
}
void haltVideoStream(void) {}
void releaseVideoStream(void) {}

// Input stream.
void prepareInputStream(void) {}
int launchInputStream(void)
{
    return streamNotAvailable("input");
}
void haltInputStream(void) {}
void releaseInputStream(void) {}
int postMouseDelta(short, short)
{
    return -2;
}
