/*
 * Implements the Linux opener. Each URL looks up its program afresh and runs it outside the object
 * tree, with input and output on the null device. A missing program, a failed start, or a crashed
 * or nonzero exit each end in failed.
 */
#include "frontend/browseropener.h"

#include <QDebug>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

namespace kivo_frontend {

namespace {

const QString kSchemes[] = {QStringLiteral("http"), QStringLiteral("https")};

// xdg-open, else $BROWSER's first program (a name or a path); empty when
// there is neither.
QString openerProgram()
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!opener.isEmpty()) {
        return opener;
    }
    const QString browser = qEnvironmentVariable("BROWSER").section(QLatin1Char(':'), 0, 0).trimmed();
    // Example: BROWSER="firefox:chromium" gives firefox, looked up on the search path; a name that
    // is not found gives an empty string.
    return browser.isEmpty() ? QString() : QStandardPaths::findExecutable(browser);
}

}

BrowserOpener::BrowserOpener(QObject* parent) : QObject(parent)
{
    for (const QString& scheme : kSchemes) {
        // The slot is named as a string; QDesktopServices invokes it for each URL with that
        // scheme.
        QDesktopServices::setUrlHandler(scheme, this, "open");
    }
}

BrowserOpener::~BrowserOpener()
{
    for (const QString& scheme : kSchemes) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
}

void BrowserOpener::open(const QUrl& url)
{
    const QString program = openerProgram();
    if (program.isEmpty()) {
        qWarning().noquote() << "No program to open" << url.toString() << "with (neither xdg-open nor $BROWSER)";
        QTimer::singleShot(0, this, [this, url] { emit failed(url); });
        return;
    }
    // Not a child of ours: a browser the opener runs in its place outlives
    // the launcher instead of being killed with it.
    auto* process = new QProcess();
    process->setProgram(program);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    connect(process, &QProcess::finished, this, [this, process, url](int exitCode, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || exitCode != 0) {
            qWarning().noquote() << process->program() << "could not open" << url.toString() << "- exit code"
                                 << exitCode;
            emit failed(url);
        }
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, url](QProcess::ProcessError error) {
        // A process that fails to start never emits finished, so this branch deletes it here;
        // other errors leave deletion to the finished connection.
        if (error == QProcess::FailedToStart) {
            qWarning().noquote() << process->program() << "did not start for" << url.toString();
            emit failed(url);
            process->deleteLater();
        }
    });
    // Connected after the checking lambda, so that lambda runs first; deleteLater then frees the
    // process once control returns to the event loop.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->start();
}

}
