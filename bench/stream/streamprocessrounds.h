#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <functional>

class FakeHost;

// Plays `rounds` rounds of `program stream` at 1080p60 against a fake host
// of its own, alternating PulseAudio and SDL's dummy audio driver, and
// prints the process's memory and control-thread figures. Non-zero when a
// round failed.
int measureStreamProcess(const QString& program, int rounds);

// The load average over the last minute.
double loadAverage();

// Pairs `program` (`program pair` with a PIN) with a fake host of its own
// streaming `hostSize` at 60 fps and `hostBitrate`, in a private home, and
// runs `body` with the environment of the program's runs there and the host;
// returns what `body` returns, 1 when the pairing failed.
int withPairedProgram(const QString& program, const QString& hostSize, const QString& hostBitrate,
                      const std::function<int(const QProcessEnvironment&, FakeHost&)>& body);
