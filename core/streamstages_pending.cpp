// The video stream is not part of this build yet. Until it is, its
// preparation and release do nothing (they have no failure of their own),
// and its start fails with STAGE_NOT_AVAILABLE so that a connection stops
// there and undoes what it reached. The block below is replaced by the
// stream's own implementation.

#include "core/connection.h"
#include "core/lifecycle.h"
#include "core/streamstages.h"

static int streamNotAvailable(const char* stream)
{
    coreLog("The %s stream is not available in this build\n", stream);
    return STAGE_NOT_AVAILABLE;
}

// Video stream.
void prepareVideoStream(void) {}
int launchVideoStream(void*, int)
{
    return streamNotAvailable("video");
}
void haltVideoStream(void) {}
void releaseVideoStream(void) {}
