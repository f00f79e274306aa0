// The host snapshot file ("host.ini") as the stream process reads it: any
// bytes as an INI settings file, read into a host record for the expected
// host.

#include "backend/nvcomputer.h"

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    if (!dir.isValid()) {
        return 0;
    }
    const QString path = dir.filePath(QStringLiteral("host.ini"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return 0;
        }
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    QSettings settings(path, QSettings::IniFormat);
    const std::unique_ptr<NvComputer> host = HostSnapshot::read(settings, QStringLiteral("0123456789ABCDEF"));
    if (host != nullptr) {
        (void)host->apps.size();
        (void)host->activeAddress.address().size();
    }
    return 0;
}
