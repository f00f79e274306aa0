/*
 * Carries one input into a command-line action's state machine: its kind, plus an optional
 * computer manager, computer, error text and success flag. Every field after the kind has a
 * default, so a kind alone builds an event such as Timeout.
 */
#pragma once

#include "backend/computermanager.h"

#include <QString>

// One input of a command-line action's state machine.
struct LauncherEvent {
    enum Kind {
        Executed,
        ComputerFound,
        ComputerUpdated,
        Timeout,
        PairingCompleted,
        QuitAppCompleted,
        AppListRefreshed,
    };

    LauncherEvent(Kind eventKind, ComputerManager* manager = nullptr, NvComputerPtr host = {}, QString error = {},
                  bool succeeded = false)
        : kind(eventKind), computerManager(manager), computer(std::move(host)), errorMessage(std::move(error)),
          success(succeeded)
    {
    }

    Kind kind;
    ComputerManager* computerManager = nullptr;
    NvComputerPtr computer;
    QString errorMessage;
    bool success = false;
};
