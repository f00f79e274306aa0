/*
 * Collects SDL's log messages in a mutex-guarded list while an instance lives. The constructor
 * saves SDL's current output function and installs a static callback that gets the instance back
 * as its user data; the destructor restores the saved pair. Queries take the same lock, so they
 * may run while other threads log.
 */
#pragma once

// SDL's log lines while an instance lives, from any thread; the log output
// SDL had before is put back when it ends.

#include <QString>
#include <QStringList>

#include <SDL.h>

#include <mutex>

namespace testsupport {

class SdlLogCapture {
public:
    SdlLogCapture()
    {
        SDL_LogGetOutputFunction(&m_previous, &m_previousData);
        // Saved first, so the destructor can restore it; `this` returns as `self` in output.
        SDL_LogSetOutputFunction(&SdlLogCapture::output, this);
    }
    ~SdlLogCapture() { SDL_LogSetOutputFunction(m_previous, m_previousData); }
    SdlLogCapture(const SdlLogCapture&) = delete;
    SdlLogCapture& operator=(const SdlLogCapture&) = delete;

    bool contains(const QString& text) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const QString& line : m_lines) {
            if (line.contains(text)) {
                return true;
            }
        }
        return false;
    }

    QString all() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.join(u'\n');
    }

private:
    // Category and priority are dropped: only the message text is kept.
    static void output(void* self, int, SDL_LogPriority, const char* message)
    {
        auto* capture = static_cast<SdlLogCapture*>(self);
        const std::lock_guard<std::mutex> lock(capture->m_mutex);
        capture->m_lines.append(QString::fromUtf8(message));
    }

    // Mutable so that the const queries can lock it.
    mutable std::mutex m_mutex;
    QStringList m_lines;
    SDL_LogOutputFunction m_previous = nullptr;
    void* m_previousData = nullptr;
};

} // namespace testsupport
