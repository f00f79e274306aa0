#pragma once

// The audio stream's own calls beside its connection stages (streamstages.h).

// Audio waiting in the decode queue, in milliseconds (queued packets x the
// packet duration). Read without a lock by the session's audio renderer.
int queuedAudioMs(void);
