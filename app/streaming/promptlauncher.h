#pragma once

#include <QString>

class QPoint;
class QProcess;

// Starts `process` as a prompt child (this executable with "--stream-recovery")
// and hands it one request: the texts of the dialog, an optional logical
// position of its top-left corner (null: the window system places it), and
// the busy and scrollable forms. Returns as soon as the start was requested;
// the request is written when the child has started. The child exits with 10
// (accepted), 11 (dismissed) or 1 (empty request), and ends with this
// process however it ends. The caller owns `process`, gives every prompt a
// fresh one, and waits for or kills it; it calls this on a thread that lives
// as long as the prompt may be shown (the main thread).
//
// No window code: the command-line actions show their dialogs through it
// too. The child's side is streamrecoveryprompt.h.
void launchStreamRecoveryPrompt(QProcess* process, const QString& title, const QString& message,
                                const QString& acceptText, const QString& dismissText, const QPoint* position,
                                bool busy, bool scrollable);

// Exit codes of the prompt child.
inline constexpr int kPromptAccepted = 10;
inline constexpr int kPromptDismissed = 11;
inline constexpr int kPromptNoRequest = 1;
