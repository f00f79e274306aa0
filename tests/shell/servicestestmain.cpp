// Test entry for the shell's service tests: a Qt application for the network
// event loops, a settings store of its own and a portable data layout in a
// temporary directory, so no test touches the user's settings or caches.

#include "shell/datapaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QTemporaryDir workDir;
    if (!workDir.isValid()) {
        return 2;
    }
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, workDir.filePath(QStringLiteral("user")));
        QSettings::setPath(format, QSettings::SystemScope, workDir.filePath(QStringLiteral("system")));
    }
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("shell-services"));
    QDir::setCurrent(workDir.path());
    DataPaths::initialize(true);

    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
