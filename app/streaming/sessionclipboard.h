#pragma once

// Keeps the client's and the host's clipboards in step: a text copied on the
// client goes to the host once, a text the host sends becomes the client's
// clipboard and is not echoed back, and the clipboard that existed before the
// stream is never sent. The loop thread asks for what to send and sets the
// local clipboard; the core's control thread only hands over what arrived;
// both go through one lock.

#include <QByteArray>
#include <QString>

#include <mutex>

// The longest text the control stream takes in one message.
constexpr int kClipboardLimitBytes = 65531;

// The first `limit` bytes of `utf8` or fewer, never ending inside a UTF-8
// sequence.
QByteArray cutUtf8AtCharacter(const QByteArray& utf8, int limit);

class ClipboardSync {
public:
    // Forgets everything (a new stream).
    void reset();

    // The loop's view of the local clipboard: `hasText` false when there is
    // none. Returns the UTF-8 bytes to send (cut to `limitBytes`), or an empty
    // array when nothing is to be sent; `fullBytes` receives the whole
    // text's size when something is sent.
    QByteArray outgoing(bool hasText, const QString& text, int limitBytes, int* fullBytes);

    // A text from the host, which is now the local clipboard too.
    void received(const QString& text);

    // A text from the host for the loop to put on the local clipboard (the
    // core's control thread); a newer one replaces one not yet taken.
    void offerReceived(const QString& text);
    // Takes the text the host sent last, if one waits, and notes it as
    // received before the loop sets the local clipboard (loop thread).
    bool takeReceived(QString* text);

    bool primed();
    QString lastText();

private:
    std::mutex m_lock;
    QString m_lastText;
    bool m_primed = false;
    QString m_offeredText;
    bool m_offered = false;
};
