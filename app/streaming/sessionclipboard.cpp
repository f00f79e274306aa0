/*
 * Keeps each clipboard text crossing between client and host at most once, using the last text
 * seen on either side as the reference. outgoing() compares the loop's clipboard with that text.
 * offerReceived() parks host text under the lock until takeReceived() records it as seen and hands
 * it to the loop. cutUtf8AtCharacter trims what is sent.
 */
#include "streaming/sessionclipboard.h"

QByteArray cutUtf8AtCharacter(const QByteArray& utf8, int limit)
{
    if (limit < 0) {
        limit = 0;
    }
    if (utf8.size() <= limit) {
        return utf8;
    }
    // Index `limit` is in range because the size exceeds it. For bytes 61 E2 82 AC cut at 3, bytes
    // 3 and 2 are continuations, so end stops at 1 and only 61 is kept.
    int end = limit;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (uchar(utf8[end]) & 0xC0) == 0x80) {
        end--;
    }
    return utf8.left(end);
}

void ClipboardSync::reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_lastText.clear();
    m_primed = false;
    m_offeredText.clear();
    m_offered = false;
}

QByteArray ClipboardSync::outgoing(bool hasText, const QString& text, int limitBytes, int* fullBytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_primed) {
        // The clipboard from before the stream stays on the client.
        m_lastText = hasText ? text : QString();
        m_primed = true;
        return {};
    }
    if (!hasText) {
        m_lastText.clear();
        return {};
    }
    if (text == m_lastText) {
        return {};
    }
    // Sent or refused, this text is not offered again until it changes.
    m_lastText = text;
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty()) {
        return {};
    }
    *fullBytes = int(utf8.size());
    return cutUtf8AtCharacter(utf8, limitBytes);
}

void ClipboardSync::received(const QString& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_lastText = text;
    m_primed = true;
}

void ClipboardSync::offerReceived(const QString& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_offeredText = text;
    m_offered = true;
}

bool ClipboardSync::takeReceived(QString* text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_offered) {
        return false;
    }
    m_offered = false;
    *text = std::move(m_offeredText);
    // Resets the moved-from string. Recording the text in m_lastText makes the next outgoing()
    // treat it as already sent, so it is not echoed back.
    m_offeredText = QString();
    m_lastText = *text;
    m_primed = true;
    return true;
}

bool ClipboardSync::primed()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_primed;
}

QString ClipboardSync::lastText()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastText;
}
