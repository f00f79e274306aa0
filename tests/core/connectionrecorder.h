#pragma once

// A listener for connection tests that records what the core reports: stage
// begins, ends and errors, the end of the stream and every log line.

#include "core/corerecords.h"

#include <string>
#include <vector>

// A local stereo H.264 stream: 60 fps, 20000 Kbps, 1392-byte packets.
STREAM_SETTINGS typicalStreamSettings();

// Clears the record and returns a listener whose every slot 0-5 records.
SESSION_EVENT_CALLBACKS recordingListener();

// "begin 4", "end 4", "error 4 404", "ready", "ended -7", in order.
std::vector<std::string> recordedEvents();
// Every logged text, each call's output on its own.
std::vector<std::string> recordedLog();
// The log in one text.
std::string recordedLogText();
// The undo steps of disconnectStream that were logged ("Cleaning up audio
// stream...", "Stopping control stream..."), in order.
std::vector<std::string> recordedUndoSteps();
// Waits (bounded) until some logged text contains `text`.
bool waitForLogText(const std::string& text, int timeoutMs);
// The name of the thread the last end-of-stream report came on.
std::string streamEndedThreadName();
// Waits (bounded) for `count` end-of-stream reports.
bool waitForStreamEnded(int count, int timeoutMs);
