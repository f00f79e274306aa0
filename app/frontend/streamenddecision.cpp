/*
 * Turns the state of an ended stream child into the launcher's next step and its "stream_ended"
 * diagnostic. decide checks its cases in a fixed order and stops at the first match, so earlier
 * facts override later ones. expected is the shared test for a clean end, and both decide and
 * diagnostic use it.
 */
#include "frontend/streamenddecision.h"

namespace StreamEnd {

bool expected(int exitCode, bool crashed)
{
    return exitCode == 0 && !crashed;
}

// Checked in order: a reboot that still applies, then a requested reconnect; only after those does
// a clean end or a requested stop give the default Decision, whose next is Nothing.
Decision decide(const Facts& facts)
{
    if (facts.rebootAtEnd) {
        return {Next::Reboot, {}, {}, {}};
    }
    if (facts.reconnectRequested) {
        return {Next::Reconnect, {}, {}, {}};
    }
    if (expected(facts.exitCode, facts.crashed) || facts.stopRequested) {
        return {};
    }
    // The USB failure dialog needs both flags. Without a USB error text it uses a fixed message.
    if (facts.wasUsbPhase && facts.hadUsbState) {
        return {Next::Dialog, QStringLiteral("error"), QStringLiteral("가상 USB 연결에 실패했습니다."),
                facts.usbError.isEmpty()
                    ? QStringLiteral("가상 USB 키보드+마우스가 연결되지 않았습니다.\n다시 시도해주세요.")
                    : facts.usbError};
    }
    // The reboot question comes only for exit code 2 after the window was ready, while logged in,
    // with no crash and no stream error text. If there is an error text, the plain error dialog
    // shows it instead.
    if (facts.loggedIn && facts.wasReady && !facts.crashed && facts.exitCode == 2 && facts.streamError.isEmpty()) {
        return {Next::RebootConfirm, QStringLiteral("reboot-confirm"), QStringLiteral("원격 PC 연결 끊김"),
                QStringLiteral("원격 PC와 연결이 끊어졌습니다.\n원격 PC를 재부팅하고 자동으로 다시 연결할까요?\n\n"
                               "예: PC를 강제 재부팅한 뒤 부팅 완료를 기다립니다.\n아니오: 일반 종료 처리합니다.")};
    }
    // The title says the stream ended abnormally when it was ready and the code is not 1, for
    // example ready with code 2 and an error text. Otherwise it says the stream could not start,
    // for example code 1, or code -1 before ready.
    return {Next::Dialog, QStringLiteral("error"),
            facts.wasReady && facts.exitCode != 1 ? QStringLiteral("원격 연결이 비정상적으로 종료되었습니다.")
                                                   : QStringLiteral("원격 연결을 시작하지 못했습니다."),
            facts.streamError.isEmpty() ? QStringLiteral("자세한 내용은 로그 파일을 확인하세요.") : facts.streamError};
}

// The details always carry managedProcess true, and the reason follows expected: code 0 without a
// crash gives graceful_termination, and anything else gives connection_terminated.
Diagnostic diagnostic(int exitCode, bool crashed, bool wasReady)
{
    const bool graceful = expected(exitCode, crashed);
    return {QStringLiteral("stream_ended"),
            graceful ? QStringLiteral("graceful_termination") : QStringLiteral("connection_terminated"),
            graceful,
            {{QStringLiteral("terminationErrorCode"), exitCode},
             {QStringLiteral("processCrashed"), crashed},
             {QStringLiteral("streamWindowShown"), wasReady},
             {QStringLiteral("managedProcess"), true}}};
}

}
