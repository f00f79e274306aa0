// The data server's compatibility text: kept as the latest supported host
// version, then every host version is checked against it as the launcher
// does before a stream.

#include "dataserver_support.h"
#include "shell/compatfetcher.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <stdint.h>

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    initializeDataServerFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (qint64(size) > CompatFetcher::kMaxBodyBytes) {
        return 0;
    }
    const QString latest = CompatFetcher::storeCompatText(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    for (const char* version : {"", "7", "7.1.431.-1", "3.23.0.74", "99999.1", "0.0.0.0", "1.2.3.4.5.6"}) {
        (void)CompatFetcher::hostVersionAllowed(QLatin1String(version));
    }
    // The latest supported version itself is always allowed.
    check(CompatFetcher::hostVersionAllowed(latest));
    // So is every version that names the same numbers with a smaller last one.
    const QStringList parts = latest.split(QLatin1Char('.'));
    bool ok = parts.size() >= 2;
    for (const QString& part : parts) {
        ok = ok && part.toInt() > 0 && QString::number(part.toInt()) == part;
    }
    if (ok) {
        QStringList older = parts;
        older.last() = QString::number(parts.last().toInt() - 1);
        check(CompatFetcher::hostVersionAllowed(older.join(QLatin1Char('.'))));
        QStringList newer = parts;
        if (parts.last().toInt() < 1000000) {
            newer.last() = QString::number(parts.last().toInt() + 1);
            check(!CompatFetcher::hostVersionAllowed(newer.join(QLatin1Char('.'))));
        }
    }
    return 0;
}
