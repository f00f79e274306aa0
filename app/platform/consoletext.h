#pragma once

#include <QString>

#include <cstdio>

namespace platform {

// Writes `text` to `stream` (standard output or error) in the console's
// encoding, here the local 8-bit one, and flushes. Any thread; lines of two
// threads may interleave.
void writeConsoleText(FILE* stream, const QString& text);

}
