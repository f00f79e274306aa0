// The managed start: the host comes from the snapshot the launcher wrote;
// it is checked against the host itself (over HTTPS with the pinned
// certificate) before the session is created.

#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "backend/requestcancel.h"
#include "platform/privatefiles.h"
#include "streaming/session.h"
#include "streaming/streamprocess_p.h"

#include <QCoreApplication>
#include <QDebug>
#include <QReadLocker>
#include <QSettings>
#include <QWriteLocker>

#include <functional>

namespace {

constexpr int kServerInfoTimeoutMs = 5000;

// Texts of the stream process in the catalogue context "QObject".
struct ObjectText {
    Q_DECLARE_TR_FUNCTIONS(QObject)
};

// Runs host requests; a failed one ends the start wait with its message,
// unless a stop (which aborts the requests) ended the wait already. False
// when a request failed.
bool runHostRequests(StreamDriver& d, const std::function<void()>& requests)
{
    try {
        requests();
        return true;
    }
    catch (const HostRequestException& e) {
        if (d.stopRequested) {
            qInfo().noquote() << "Host request ended by the stop:" << e.messageWithCode();
            return false;
        }
        qWarning().noquote() << "Host request failed:" << e.messageWithCode();
        d.fail(e.userMessage());
    }
    return false;
}


// After the user agreed to quit the host's running app.
void quitRunningAppAndCreateSession(StreamDriver& d, const NvApp& app)
{
    // The question may have been answered as the stop came.
    if (d.stopRequested) {
        return;
    }
    if (!runHostRequests(d, [&d] {
            NvHTTP http(d.host.get());
            http.setCancel(d.hostRequests);
            http.cancelRunningApp();
        })) {
        return;
    }
    {
        QWriteLocker locker(&d.host->lock);
        d.host->runningGameId = 0;
    }
    if (!d.stopRequested) {
        d.session.reset();
        d.session = std::make_unique<Session>(d.host.get(), app, d.preferences);
    }
    d.mainWait.quit();
}

}

void startFromHostSnapshot(StreamDriver& d, const QString& path)
{
    const QString appName = d.appArgument;
    d.host.reset();
    // The snapshot names the host whose certificate we trust: only one in a
    // directory nobody else can write counts.
    if (platform::isPrivateFile(path)) {
        QSettings snapshot(path, QSettings::IniFormat);
        d.host = HostSnapshot::read(snapshot, d.hostArgument);
    }
    else {
        qWarning() << "The host snapshot is not a private file:" << path;
    }
    if (d.host == nullptr) {
        qWarning() << "The host snapshot does not name a usable paired host";
        d.fail(ObjectText::tr("The paired host is unavailable."));
        return;
    }

    NvEndpoint address;
    quint16 httpsPort = 0;
    QSslCertificate certificate;
    QString uuid;
    {
        QReadLocker locker(&d.host->lock);
        address = d.host->activeAddress;
        httpsPort = d.host->activeHttpsPort;
        certificate = d.host->serverCertificate;
        uuid = d.host->uuid;
    }
    bool refused = false;
    const bool answered = runHostRequests(d, [&] {
        NvHTTP http(address, httpsPort, certificate);
        http.setCancel(d.hostRequests);
        const QString reply = http.sendHostRequestForText(http.httpsBaseUrl(), QStringLiteral("serverinfo"), QString(),
                                                          kServerInfoTimeoutMs, RequestLogging::Errors);
        NvHTTP::throwOnErrorStatus(reply);
        NvComputer fresh(http, reply);
        if (fresh.uuid != uuid || fresh.pairState != NvComputer::PairingStatus::Paired) {
            d.fail(ObjectText::tr("The computer's pairing information has changed."));
            refused = true;
            return;
        }
        fresh.activeHttpsPort = httpsPort;
        fresh.apps = http.queryAppList();
        if (fresh.apps.isEmpty()) {
            d.fail(ObjectText::tr("Failed to find application %1").arg(appName));
            refused = true;
            return;
        }
        d.host->update(fresh);
    });
    if (!answered || refused) {
        return;
    }

    NvApp chosen;
    QString runningName;
    int runningId = 0;
    {
        QReadLocker locker(&d.host->lock);
        runningId = d.host->runningGameId;
        for (const NvApp& app : d.host->apps) {
            if (app.name.compare(appName, Qt::CaseInsensitive) == 0) {
                chosen = app;
            }
            if (app.id == runningId) {
                runningName = app.name;
            }
        }
    }
    // The requests waited in local loops, where a stop may have come.
    if (d.stopRequested) {
        return;
    }
    if (chosen.id == 0 || chosen.name.isEmpty()) {
        d.fail(ObjectText::tr("Failed to find application %1").arg(appName));
        return;
    }
    if (runningId != 0 && runningId != chosen.id) {
        d.showQuitAppPrompt(runningName.isEmpty() ? ObjectText::tr("the running app") : runningName,
                            [&d, chosen] { quitRunningAppAndCreateSession(d, chosen); });
        return;
    }
    d.createStreamSession(chosen);
}
