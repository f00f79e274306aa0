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
void launchStreamRecoveryPrompt(QProcess* process, const QString& title, const QString& message,
                                const QString& acceptText, const QString& dismissText, const QPoint* position,
                                bool busy, bool scrollable);

// The prompt child, run by the entry point instead of every other mode when
// an argument is "--stream-recovery": reads one request (a JSON object) from
// standard input, shows the recovery dialog window with it and returns the
// exit code: 10 when accepted, 11 when dismissed or closed, 1 when standard
// input held no request (no window is shown then) or the window could not be
// shown. Needs no application object of its own and sets up no logging.
int runStreamRecoveryDialog(int argc, char** argv);

// Exit codes of the prompt child.
inline constexpr int kPromptAccepted = 10;
inline constexpr int kPromptDismissed = 11;
inline constexpr int kPromptNoRequest = 1;
