// The user record (name, remaining minutes, the running use record, the
// account's game and its streaming profile), the push channel's keepalive
// with the remaining-time notices, the notice list and the window-state
// report. Main thread.

#include "frontend/slintfrontend.h"

#include "frontend/launcherreplies.h"
#include "service/networkmanager.h"
#include "settings/streamingpreferences.h"

#include <QDateTime>
#include <QDebug>
#include <QVariantMap>

namespace {

// At or below this many minutes, onGetMeFinished shows the low-time dialog on every user load,
// unless an end of use is requested. For example, 5 shows it and 6 does not.
constexpr int kLowTimeWarningMinutes = 5;
// A keepalive above this re-arms the one-time low-time log. At or below it, counts from 1 up log
// once until they are re-armed.
constexpr int kLowTimeLogMinutes = 10;

}

// Ignored after logout or once closing. A missing record answers the pending end-of-use check
// first, and only without one does it answer a pending start check.
void SlintFrontend::onGetMeFinished(const QString& data)
{
    if (!loggedIn || closing) {
        return;
    }
    const launcher::UserRecord record = launcher::readUserRecord(data.toUtf8(), QDateTime::currentDateTimeUtc());
    if (!record.present) {
        if (endOfUseUserCheckPending) {
            endOfUseUserCheckPending = false;
            // A failed check retries the end-of-use step only while end of use is still requested
            // and not aborted; otherwise the pending flag just clears.
            if (endOfUseRequested && !endOfUseAborted) {
                endOfUseRetryStep(QStringLiteral("현재 PC 배정 정보를 확인하지 못했습니다."));
            }
        } else if (startAfterCheck) {
            startAfterCheck = false;
            showFailDialog(QStringLiteral("PC 배정 정보를 확인하지 못했습니다."),
                           QStringLiteral("연결을 확인한 후 다시 시작해주세요."));
        }
        return;
    }

    userLoaded = true;
    // An empty name keeps the previous one, both here and in networkManager.
    if (!record.userName.isEmpty()) {
        currentUserName = record.userName;
        networkManager.setCurrentUserName(record.userName);
    }
    // Only a record that chooses a profile changes the preference, and it then marks both the
    // status and the settings for refresh.
    if (record.choosesProfile) {
        preferences->setLineageClassicAccount(record.profileAccount);
        statusDirty = true;
        settingsDirty = true;
    }
    userInfoText = record.infoText;
    const QString confirmation = startConfirmationText();
    // Queued start confirmations take the new text. If one is already on screen, the window is set
    // directly as well, so the shown dialog matches.
    for (DialogRequest& request : dialogQueue) {
        if (request.kind == QLatin1String("start-confirmation")) {
            request.message = confirmation;
        }
    }
    if (dialogPresented && !dialogQueue.isEmpty()
        && dialogQueue.first().kind == QLatin1String("start-confirmation") && ui != nullptr && ui->window) {
        ui->window->set_dialog_message(confirmation.toStdString());
    }

    remainingMinutes = record.remainingMinutes;
    if (!record.hasUseRecord) {
        hasActiveUseRecord = false;
        remainingTimeText = launcher::remainingTimeText(remainingMinutes);
    } else {
        hasActiveUseRecord = true;
        // The record's computer id is adopted only when the session has none yet and the id is
        // present, not empty and not "0". An id already set is never replaced.
        if (networkManager.sessionComputerId().isEmpty() && record.hasComputerId && !record.computerId.isEmpty()
            && record.computerId != QLatin1String("0")) {
            networkManager.setComputerId(record.computerId);
        }
        networkManager.setClientSessionRecordId(record.recordId);
        // A bad start date is only logged; usedMinutes is still subtracted below.
        if (!record.startValid) {
            qWarning() << "Date Parsing Error";
        }
        // For example, 120 minutes remaining with 30 used gives 90, and the text is built from
        // both numbers.
        remainingMinutes -= record.usedMinutes;
        remainingTimeText = launcher::remainingTimeText(remainingMinutes, record.usedMinutes);
    }
    networkManager.setRemainingTime(remainingMinutes);
    sendRemainingTimeToStream(false);
    if (remainingMinutes <= kLowTimeWarningMinutes && !endOfUseRequested) {
        showFailDialog(QStringLiteral("사용시간이 5분남았습니다."), QStringLiteral("충전 후 사용해주세요."));
    }
    statusDirty = true;

    // The flag is cleared before checkAssignmentAndEndUse, so the pending check resumes once, with
    // the user data just loaded.
    requestAssignmentOnce();
    if (endOfUseUserCheckPending) {
        endOfUseUserCheckPending = false;
        checkAssignmentAndEndUse();
    }
}

void SlintFrontend::onKivoKeepaliveReceived(const QString& data)
{
    // The window state goes out on every keepalive, even one that does not parse.
    networkManager.reportWindowState(mainWindowVisible, sessionWindowActive);
    const launcher::KeepaliveMessage message = launcher::readKeepalive(data.toUtf8());
    if (!message.valid) {
        qWarning() << "[KivoSocket] keepalive parse error";
        return;
    }
    if (message.hasMinutes) {
        remainingMinutes = message.minutes;
        remainingTimeText = launcher::remainingTimeText(remainingMinutes);
        networkManager.setRemainingTime(remainingMinutes);
        sendRemainingTimeToStream(false);
        // For example, 12 re-arms, 8 logs once, and 0 logs nothing because the range starts at 1.
        if (remainingMinutes > kLowTimeLogMinutes) {
            lowTimeNotified = false;
        } else if (remainingMinutes >= 1 && !lowTimeNotified) {
            qWarning() << "[KivoSocket] remaining time" << remainingMinutes << "minutes";
            lowTimeNotified = true;
        }
    }
    // Exhaustion overrides any minutes count. closing is set before shutdown, so later user
    // replies are ignored.
    if (message.exhausted) {
        remainingMinutes = 0;
        networkManager.setRemainingTime(0);
        sendRemainingTimeToStream(false);
        qWarning() << "[KivoSocket] remaining time exhausted; exiting";
        networkManager.reportKivoDiagnostic(QStringLiteral("app_exit_requested"),
                                            QStringLiteral("remaining_time_exhausted"), true,
                                            QVariantMap {{QStringLiteral("remainingTime"), 0}});
        closing = true;
        shutdown();
    }
    statusDirty = true;
}

void SlintFrontend::onGetNoticeFinished(const QString& data)
{
    // Unrequested replies are dropped. The flag clears before any check, so empty or unparsable
    // replies also end the request and leave the old notices.
    if (!noticeRequestPending) {
        return;
    }
    noticeRequestPending = false;
    if (data.isEmpty()) {
        return;
    }
    const launcher::NoticeList list = launcher::readNoticeList(data.toUtf8());
    if (!list.valid) {
        qWarning() << "Failed to parse announcement response";
        return;
    }
    // The list is replaced as a whole, and titles that clean to empty get a default title.
    notices.clear();
    for (const launcher::NoticeRow& row : list.rows) {
        QString title = cleanNoticeText(row.title);
        if (title.isEmpty()) {
            title = QStringLiteral("공지");
        }
        notices.append({title, row.contents});
    }
    refreshNotices();
}

QString SlintFrontend::startConfirmationText() const
{
    return userInfoText.isEmpty() ? QStringLiteral("시작하시겠습니까?") : userInfoText;
}

void SlintFrontend::reportWindowState()
{
    networkManager.reportWindowState(mainWindowVisible, sessionWindowActive);
}
