// The rental service's replies that the launcher's flows read: the user
// record, the assignment reply and its failure body, the queue polls, the
// server status, the PIN answer, the notice list and the keepalive payload.

#include "frontend/launcherreplies.h"

#include <QByteArray>
#include <QDateTime>

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const launcher::UserRecord user
        = launcher::readUserRecord(body, QDateTime::fromMSecsSinceEpoch(1765700000000LL, Qt::UTC));
    (void)launcher::remainingTimeText(user.remainingMinutes - user.usedMinutes, user.usedMinutes);
    (void)user.infoText.toStdString();
    const launcher::RemainReply remain = launcher::readRemainReply(body);
    (void)launcher::queueMessage(remain.count, remain.position);
    (void)launcher::queueWaitText(remain.position);
    (void)launcher::readFailureMessage(body);
    (void)launcher::readAssignedPoll(body);
    const launcher::QueuePosition position = launcher::readQueuePosition(body);
    (void)launcher::assignedPollIntervalMs(position.position);
    (void)launcher::serverBackAfterReboot(body);
    (void)launcher::connectReplyAccepted(body);
    (void)launcher::readNoticeList(body).rows.size();
    (void)launcher::readKeepalive(body);
    return 0;
}
