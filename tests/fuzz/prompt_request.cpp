// The request the prompt child reads from its standard input (JSON written by
// the stream process).

#include "streaming/streamrecoveryrequest.h"

#include <QByteArray>

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StreamRecoveryRequest request;
    if (parseStreamRecoveryRequest(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), &request)) {
        (void)request.title.toStdString();
        (void)request.message.toStdString();
    }
    return 0;
}
