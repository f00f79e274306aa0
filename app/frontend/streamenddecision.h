#pragma once

#include <QString>
#include <QVariantMap>

// What the launcher does when its managed stream process has ended: the
// diagnostic it reports and what follows (a reboot, a restart of the stream,
// a dialog or nothing). Pure functions of the ended child's state; any thread.
namespace StreamEnd {

// The ended child as the launcher saw it.
struct Facts {
    // 0 normal end or stop, 1 set-up or launch failure, 2 error after the
    // stream ran; -1 the child did not start.
    int exitCode = 0;
    bool crashed = false;
    bool stopRequested = false;
    bool reconnectRequested = false;
    // The child asked for a reboot of the assigned PC and it still applies.
    bool rebootAtEnd = false;
    bool wasReady = false;
    bool wasUsbPhase = false;
    bool hadUsbState = false;
    bool loggedIn = false;
    QString usbError;
    QString streamError;
};

enum class Next {
    Nothing,
    Reboot,         // reboot the assigned PC
    Reconnect,      // start the same host, app and USB choice again
    Dialog,         // a message: `kind`, `title`, `message`
    RebootConfirm,  // the "reboot-confirm" question; "예" reboots
};

struct Decision {
    Next next = Next::Nothing;
    QString kind;
    QString title;
    QString message;
};

Decision decide(const Facts& facts);

// The ended child ended as it should: exit code 0, no crash.
bool expected(int exitCode, bool crashed);

// The "stream_ended" diagnostic event.
struct Diagnostic {
    QString code;
    QString reason;
    bool expected = false;
    QVariantMap details;
};

Diagnostic diagnostic(int exitCode, bool crashed, bool wasReady);

}
