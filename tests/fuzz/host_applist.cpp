// The host's applist reply: the status check and the app records.

#include "backend/nvapp.h"
#include "backend/nvhttp.h"

#include <QString>

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        NvHTTP::throwOnErrorStatus(xml);
    } catch (const GfeHttpResponseException&) {
        return 0;
    }
    const QList<NvApp> apps = NvHTTP::appListFromXml(xml);
    for (const NvApp& app : apps) {
        (void)app.name.size();
    }
    return 0;
}
