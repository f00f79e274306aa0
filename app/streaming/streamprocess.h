#pragma once

#include <QString>

class StreamingPreferences;

// The stream process: the whole life of a run of the executable with the
// action "stream". Started by the launcher as its managed child
// (KIVO_SLINT_MANAGED_STREAM=1) it takes the host from the host snapshot,
// follows the launcher's commands on standard input and reports marker lines
// on standard output; started by hand it finds the host and the app itself.
// `host` and `app` are the command line's; the stream options it gives are in
// the preferences already (applied after selectStreamProfile). Returns the exit code: 0 after a normal end or a
// stop, 1 when no stream could start or the last session failed to launch, 2
// when the last session ended with an error code. Main thread.
int runStandaloneStream(const QString& host, const QString& app);

// Selects the stream settings a run starts from: as the launcher's managed
// child, the frame rate and bitrate of the account profile the launcher names
// (KIVO_RIZEDED_ARAZADE_ACCOUNT). Call before the command line's options are
// applied to `preferences`, so that those win. Main thread.
void selectStreamProfile(StreamingPreferences* preferences);
