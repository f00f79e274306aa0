// The host's serverinfo reply: the status check and the host record built
// from it, as the host backend does after every poll.

#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"

#include <QCoreApplication>
#include <QString>

#include <stdint.h>

namespace {

NvHTTP* http;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    http = new NvHTTP(NvEndpoint(QStringLiteral("127.0.0.1"), 47989), 47984, QSslCertificate());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        NvHTTP::throwOnErrorStatus(xml);
    } catch (const GfeHttpResponseException&) {
        return 0;
    }
    NvComputer computer(*http, xml);
    (void)computer.candidateAddresses();
    (void)NvHTTP::splitDottedVersion(computer.appVersion);
    return 0;
}
