#pragma once

#include <QString>

// Plays `rounds` rounds of `program stream` at 1080p60 against a fake host
// of its own, alternating PulseAudio and SDL's dummy audio driver, and
// prints the process's memory and control-thread figures. Non-zero when a
// round failed.
int measureStreamProcess(const QString& program, int rounds);

// Plays `sessions` sessions at 720p60 (8 Mbps) in one managed `program stream`
// process against a fake host of its own, each ended by the host with an
// error and reconnected through the recovery prompt (on a private Xvfb
// server), and prints the process's resident set after session 10 and the
// last, and the growth per session between them. Non-zero when a session
// failed.
int measureStreamReconnects(const QString& program, int sessions);
