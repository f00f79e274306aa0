// The session URL of the host's launch and resume replies, read as the
// client reads it: the reply's status, its "sessionUrl0" text in Latin-1, and
// from that text the RTSP port and the host part of the RTSP URLs.

#include "backend/nvhttp.h"
#include "core/rtsp.h"

#include <QByteArray>
#include <QString>

#include <stdint.h>
#include <string.h>

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        NvHTTP::throwOnErrorStatus(xml);
    } catch (const GfeHttpResponseException&) {
        return 0;
    }
    const QByteArray url = NvHTTP::xmlElementText(xml, QStringLiteral("sessionUrl0")).toLatin1();
    const char* text = url.isEmpty() ? nullptr : url.constData();
    (void)rtspSessionUrlPort(text);
    char host[67];
    memset(host, 'x', sizeof(host));
    const bool found = rtspSessionUrlHost(text, host, sizeof(host), 255);
    // Zero-terminated inside the buffer either way; empty when not found.
    check(memchr(host, '\0', sizeof(host)) != nullptr);
    check(found || host[0] == '\0');
    if (found) {
        check(strstr(text, host) != nullptr);
    }
    return 0;
}
