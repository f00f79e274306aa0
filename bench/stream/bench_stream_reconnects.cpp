// One stream process serving session after session: the real `kivo stream`
// process, managed as the launcher runs it, against the fake host on
// loopback, each session ended by the host with an error and reconnected by
// the user through the recovery prompt. What a session leaves behind in the
// process (its threads' allocator heaps above all) adds up over a day of
// reconnects: the resident set after session 10 and after the last, and the
// growth per session between them.
//
// Starts a private Xvfb server; the host encodes its fixture with the ffmpeg
// tool. See CMakeLists.txt for the command.

#include "streamprocessrounds.h"

#include <QGuiApplication>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    const int sessions = argc > 1 ? atoi(argv[1]) : 60;
    if (sessions < 11) {
        fprintf(stderr, "usage: %s [sessions, at least 11]\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return measureStreamReconnects(QStringLiteral(KIVO_EXECUTABLE), sessions);
}
