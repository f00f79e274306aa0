/*
 * Writes text to a console stream in the local 8-bit encoding and flushes it at once.
 */
#include "streaming/launcherevents.h"

#include <cstdio>

void writeConsoleText(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    fputs(bytes.constData(), stream);
    fflush(stream);
}
