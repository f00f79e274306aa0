#pragma once

#include <QString>

// The stream process: the whole life of a run of the executable with the
// action "stream". Started by the launcher as its managed child
// (KIVO_SLINT_MANAGED_STREAM=1) it takes the host from the host snapshot,
// follows the launcher's commands on standard input and reports marker lines
// on standard output; started by hand it finds the host and the app itself.
// `host` and `app` are the command line's; the stream options it gives are in
// the preferences already. Returns the exit code: 0 after a normal end or a
// stop, 1 when no stream could start or the last session failed to launch, 2
// when the last session ended with an error code. Main thread.
int runStandaloneStream(const QString& host, const QString& app);
