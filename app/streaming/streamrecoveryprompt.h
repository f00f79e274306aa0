#pragma once

#include "streaming/promptlauncher.h"

// The prompt child's side; its parent's, with the exit codes, is
// promptlauncher.h.

// The prompt child, run by the entry point instead of every other mode when
// an argument is "--stream-recovery": reads one request (a JSON object) from
// standard input, shows the recovery dialog window with it and returns the
// exit code: 10 when accepted, 11 when dismissed or closed, 1 when standard
// input held no request (no window is shown then) or the window could not be
// shown. Needs no application object of its own and sets up no logging.
int runStreamRecoveryDialog(int argc, char** argv);
