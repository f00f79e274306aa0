#pragma once

// Set-up shared by the targets of the data server's files: an application
// object and a private settings store and cache below a fresh temporary
// folder, with the data server at a loopback port where nothing listens.

#include "shell/datapaths.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

inline void initializeDataServerFuzzing(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    static QTemporaryDir root;
    qputenv("XDG_CACHE_HOME", root.filePath(QStringLiteral("cache")).toUtf8());
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoFuzz"));
    QCoreApplication::setApplicationName(QStringLiteral("dataserver"));
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, root.filePath(QStringLiteral("settings")));
    }
    QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("http://127.0.0.1:9"));
    DataPaths::initialize(false);
}
