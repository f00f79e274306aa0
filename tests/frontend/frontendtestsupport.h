#pragma once

// The launcher controller under test: a controller on the offscreen
// platform with a rental service client that reaches nothing (a refused
// loopback port), its window's state read back, and the addresses it asked
// the desktop to open.

#include "frontend/slintfrontend.h"
#include "service/networkmanager.h"
#include "slintfrontendprobe.h"
#include "ui/launcher/kivowindow.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Takes the desktop's URL openings (http and https) instead of a browser.
class UrlSink : public QObject {
    Q_OBJECT

public:
    static UrlSink& instance();
    QStringList opened;

public slots:
    void open(const QUrl& url) { opened.append(url.toString()); }
};

class FrontendTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The window as the user would see it after the next pump tick.
    const kivo_launcher::KiVoWindow& window() const { return *probe->ui->window; }
    std::vector<kivo_launcher::ItemRow> itemRows() const;
    std::vector<kivo_launcher::ItemRow> noticeRows() const;
    std::string text(const char* property) const { return window().text(property).value_or("<none>"); }
    bool flag(const char* property) const { return window().flag(property).value_or(false); }
    // Runs the dirty-flag rebuilds of one pump tick without the Qt pass.
    void rebuild();
    // Kinds of the queued dialogs, front first.
    QStringList queuedKinds() const;

    std::unique_ptr<NetworkManager> network;
    std::unique_ptr<SlintFrontend> frontend;
    std::unique_ptr<SlintFrontendProbe> probe;
};
