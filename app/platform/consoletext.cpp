/*
 * Converts the text to the local 8-bit encoding, writes it and flushes at once.
 */
#include "platform/consoletext.h"

#include <QByteArray>

namespace platform {

void writeConsoleText(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    fputs(bytes.constData(), stream);
    fflush(stream);
}

}
