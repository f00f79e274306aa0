#pragma once

// The notification area of the desktop shell: one icon per (window, id) that
// shows balloon notifications. Stands in for the Windows shell notification
// icon calls and their message-only window; the caller keeps the icon's
// record and hands a copy to every call, as the shell expects.
//
// On Linux a balloon becomes a freedesktop notification on the session bus
// when one is reachable, otherwise a log line (and the request is refused:
// nothing was shown). Call on the thread that owns the icon.

#include <QString>

#include <functional>

namespace platform {

// Record fields (uFlags).
inline constexpr unsigned kNotifyIconFlagIcon = 0x2;
inline constexpr unsigned kNotifyIconFlagTip = 0x4;
inline constexpr unsigned kNotifyIconFlagInfo = 0x10;
// Balloon icons (dwInfoFlags).
inline constexpr unsigned kNotifyInfoInfo = 1;
inline constexpr unsigned kNotifyInfoWarning = 2;
inline constexpr unsigned kNotifyInfoError = 3;
// Capacities of the record's texts in UTF-16 units, the terminating zero
// included.
inline constexpr int kNotifyTipCapacity = 128;
inline constexpr int kNotifyInfoTitleCapacity = 64;
inline constexpr int kNotifyInfoCapacity = 256;

using NotifyWindow = quintptr;

struct NotifyIconRecord {
    NotifyWindow window = 0;
    unsigned id = 0;
    unsigned flags = 0;
    QString tip;
    unsigned timeoutMs = 0;
    unsigned infoFlags = 0;
    QString infoTitle;
    QString info;
};

enum class NotifyIconOp { Add, Modify, Delete };

// A hidden window that owns icons; 0 when it cannot be created.
NotifyWindow createNotifyWindow(const QString& name);
void destroyNotifyWindow(NotifyWindow window);

// One request to the shell; true when it was accepted.
bool notifyIcon(NotifyIconOp op, const NotifyIconRecord& record);

// Tests: every request goes to the observer instead of the desktop, and its
// answer is the shell's. An empty observer restores the desktop.
using NotifyIconObserver = std::function<bool(NotifyIconOp, const NotifyIconRecord&)>;
void setNotifyIconObserver(NotifyIconObserver observer);

}
