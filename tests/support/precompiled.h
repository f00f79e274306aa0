// What most test programs include, parsed once per build into a precompiled
// header that every test program reuses (tests/CMakeLists.txt). Only
// GoogleTest, Qt Core and the standard library belong here: headers whose
// meaning depends on a program's own definitions (Qt Test with or without Qt
// Gui, SDL) stay in the files that use them.
#pragma once

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
