#pragma once

// The launcher's opener of web addresses: installed as the desktop
// services' handler of "http" and "https", it hands an address to the
// platform's opener program and reports when the address could not be
// opened: no opener exists, it could not be started, or it ended with a
// failure (no browser behind it). On Linux the opener is xdg-open, else the
// first program of $BROWSER. Main thread; the failure is reported there,
// from the event loop, never from within open().

#include <QObject>
#include <QUrl>

namespace kivo_frontend {

class BrowserOpener : public QObject {
    Q_OBJECT

public:
    // Installs this object as the handler of both schemes until destroyed.
    explicit BrowserOpener(QObject* parent = nullptr);
    ~BrowserOpener() override;

    BrowserOpener(const BrowserOpener&) = delete;
    BrowserOpener& operator=(const BrowserOpener&) = delete;

public slots:
    // Called by QDesktopServices::openUrl.
    void open(const QUrl& url);

signals:
    void failed(const QUrl& url);
};

}
