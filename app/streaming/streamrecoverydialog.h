#pragma once

#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>

class QProcess;

// Offers the user, outside the stream window, to reconnect to the same PC
// or to end the stream, through the prompt process. Lives on the stream
// process's main thread.
class StreamRecoveryDialog : public QObject {
    Q_OBJECT

public:
    explicit StreamRecoveryDialog(QObject* parent = nullptr);
    ~StreamRecoveryDialog() override;

    // Ends a running prompt, then, for a reason other than 0, starts one with
    // the reason's texts next to the stream window (`streamGeometry` in global
    // screen coordinates; may be invalid). Reasons: 1 no video received,
    // 3 connection lost, anything else video stopped.
    void show(int reason, const QRect& streamGeometry);
    // Ends a running prompt without a signal; the relay stays usable.
    void dismiss();

signals:
    void reconnectRequested();
    void endStreamRequested();

private:
    void onPromptFinished(QProcess* process, int exitCode, int exitStatus);
    void onPromptError(QProcess* process, int error);

    QProcess* m_promptProcess = nullptr;
};

// A screen as the prompt placement sees it.
struct PromptScreen {
    QRect geometry;  // the whole screen
    QRect available; // without task bars and docks
};

// Top-left corner of the 380 x 190 prompt: centred on the stream window on
// its screen, kept inside that screen's available area (top and left edges
// win when the area is smaller). `screens` lists the primary screen first;
// an invalid stream rectangle centres the prompt on the primary screen.
QPoint streamRecoveryPromptPosition(const QRect& streamGeometry, const QList<PromptScreen>& screens);
