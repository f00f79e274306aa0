/*
 * Records what the core reports through a session listener into process-wide vectors guarded by
 * one mutex, so a test can read them back or wait on them. recordingListener clears the record and
 * returns a listener whose slots point at this file's callbacks, which append under the lock from
 * whatever thread the core calls them on. Only the end-of-stream and log callbacks signal
 * recordChanged, so only waitForStreamEnded and waitForLogText wait on it; stage events are read
 * through recordedEvents. Every reader returns a copy taken under the lock.
 */
#include "connectionrecorder.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex recordMutex;
std::condition_variable recordChanged;
std::vector<std::string> events;
std::vector<std::string> logLines;
// Counts end-of-stream reports since the last recordingListener call, and waitForStreamEnded
// compares against it.
int endedReports;
std::string endedThreadName;

void note(const std::string& event)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    events.push_back(event);
}

void onStageBegin(int stage)
{
    note("begin " + std::to_string(stage));
}

void onStageEnd(int stage)
{
    note("end " + std::to_string(stage));
}

void onStageError(int stage, int error)
{
    note("error " + std::to_string(stage) + " " + std::to_string(error));
}

void onStreamReady()
{
    note("ready");
}

void onStreamEnded(int error)
{
    char name[32] = "";
    // The thread name is read before the lock is taken, so the lock covers only the record
    // updates.
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(recordMutex);
    endedThreadName = name;
    events.push_back("ended " + std::to_string(error));
    endedReports++;
    recordChanged.notify_all();
}

void onLogLine(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    // Text longer than 4095 bytes is cut by vsnprintf, which still terminates it; each call
    // becomes one entry, whether it holds several lines or none.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(recordMutex);
    logLines.emplace_back(text);
    recordChanged.notify_all();
}

}

STREAM_SETTINGS typicalStreamSettings()
{
    STREAM_SETTINGS settings;
    // Starts from zeroStreamSettings, so every field not set below keeps the value it gives.
    zeroStreamSettings(&settings);
    settings.fps = 60;
    settings.bitrate = 20000;
    settings.packetSize = 1392;
    settings.remoteMode = REMOTE_MODE_LOCAL;
    settings.audioLayout = AUDIO_LAYOUT_STEREO;
    settings.videoFormatMask = VFMT_H264;
    return settings;
}

SESSION_EVENT_CALLBACKS recordingListener()
{
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        events.clear();
        logLines.clear();
        endedReports = 0;
    }
    SESSION_EVENT_CALLBACKS listener;
    // Zeroing first leaves every slot not assigned below empty.
    memset(&listener, 0, sizeof(listener));
    listener.stageBegin = onStageBegin;
    listener.stageEnd = onStageEnd;
    listener.stageError = onStageError;
    listener.streamReady = onStreamReady;
    listener.streamEnded = onStreamEnded;
    listener.logLine = onLogLine;
    return listener;
}

std::vector<std::string> recordedEvents()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return events;
}

std::vector<std::string> recordedLog()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return logLines;
}

std::string recordedLogText()
{
    std::string all;
    for (const std::string& line : recordedLog()) {
        all += line;
    }
    return all;
}

std::vector<std::string> recordedUndoSteps()
{
    std::vector<std::string> steps;
    for (const std::string& line : recordedLog()) {
        // rfind with position 0 matches only at the start, so this is a prefix test: "Stopping
        // control stream..." is kept, "Control stream stopping" is not.
        if (line.rfind("Cleaning up ", 0) == 0 || line.rfind("Stopping ", 0) == 0) {
            steps.push_back(line);
        }
    }
    return steps;
}

bool waitForStreamEnded(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(recordMutex);
    // The predicate runs under recordMutex and is rechecked on each notify; the count is
    // cumulative since recordingListener, so after one report, waiting for 2 needs a second
    // report.
    return recordChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return endedReports >= count; });
}

bool waitForLogText(const std::string& text, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(recordMutex);
    return recordChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Each line is searched on its own, so text split across two logLine calls is never found.
        for (const std::string& line : logLines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

std::string streamEndedThreadName()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return endedThreadName;
}
