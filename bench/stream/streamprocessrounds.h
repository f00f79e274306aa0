#pragma once

#include <QString>

// Plays `rounds` rounds of `program stream` at 1080p60 against a fake host
// of its own, alternating PulseAudio and SDL's dummy audio driver, and
// prints the process's memory and control-thread figures. Non-zero when a
// round failed.
int measureStreamProcess(const QString& program, int rounds);
