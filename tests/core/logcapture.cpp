/*
 * Swaps the listener's logLine slot for a function that formats each line into a shared list under
 * a mutex, and restores the previous slot on destruction. The list lives in file-level statics, so
 * every LogCapture reads the same lines and a new one clears them.
 */
#include "logcapture.h"

#include "core/connection.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

static std::mutex captureMutex;
static std::vector<std::string> capturedLines;
static LogLineFn previousLogLine;

static void captureLogLine(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // Lines longer than 1023 characters are truncated.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(captureMutex);
    capturedLines.emplace_back(text);
}

coretest::LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(captureMutex);
    capturedLines.clear();
    previousLogLine = listenerCallbacks.logLine;
    listenerCallbacks.logLine = captureLogLine;
}

coretest::LogCapture::~LogCapture()
{
    // Captured lines remain readable until the next LogCapture clears them.
    listenerCallbacks.logLine = previousLogLine;
}

std::vector<std::string> coretest::LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(captureMutex);
    return capturedLines;
}

bool coretest::LogCapture::contains(const std::string& text) const
{
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string coretest::LogCapture::joined() const
{
    std::string all;
    for (const std::string& line : lines()) {
        // No separator is added, so lines keep whatever line ends the core's format gives them.
        all += line;
    }
    return all;
}
