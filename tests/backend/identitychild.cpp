// A process of its own that takes this client's identity from the default
// settings store, kept as INI files in the folder named by its argument (as
// the program keeps them in portable mode). It prints "ready", waits for a
// line on its standard input, so that a test can start many together, then
// builds the identity and prints its certificate's SHA-256 (hex) and the
// settings file, each on a line of its own.

#include "backend/clientidentity.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSettings>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <settings folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, folder);
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("identity"));
    QCoreApplication app(argc, argv);

    std::puts("ready");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 3;
    }
    const ClientIdentity& identity = ClientIdentity::get();
    std::printf("%s\n%s\n", identity.qtCertificate().digest(QCryptographicHash::Sha256).toHex().constData(),
                QSettings().fileName().toLocal8Bit().constData());
    return 0;
}
