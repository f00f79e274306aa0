#include "streaming/streamrecoveryprompt.h"

#include "streaming/streamrecoveryrequest.h"

#include "ui/recovery/streamrecoverywindow.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <memory>

int runStreamRecoveryDialog(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        return kPromptNoRequest;
    }
    // Blocks until the parent closes its end of the pipe.
    const QByteArray bytes = input.readAll();
    StreamRecoveryRequest request;
    if (!parseStreamRecoveryRequest(bytes, &request)) {
        return kPromptNoRequest;
    }

    // What the UI toolkit reports about this desktop (a missing settings
    // service, for one) is nothing the user asked for, and the child keeps no
    // log: it is dropped instead of reaching the console.
    kivo_ui::setToolkitMessageSink(nullptr, nullptr);

    kivo_ui::Status error;
    std::shared_ptr<kivo_recovery::StreamRecoveryWindow> window = kivo_recovery::StreamRecoveryWindow::create(&error);
    if (!window) {
        // Without a window there is no answer to give; the parent learns of
        // it from the exit code and does not take it for a dismissal.
        fprintf(stderr, "KiVo: the prompt window cannot be shown: %s\n", error.message().c_str());
        return kPromptNoRequest;
    }

    window->set_prompt_title(request.title.toStdString());
    window->set_prompt_message(request.message.toStdString());
    window->set_accept_text(request.acceptText.toStdString());
    window->set_dismiss_text(request.dismissText.toStdString());
    window->set_busy(request.busy);
    window->set_scrollable(request.scrollable);

    // Every way of ending the loop other than accepting counts as dismissed.
    int result = kPromptDismissed;
    window->on_accepted([&result]() {
        result = kPromptAccepted;
        kivo_ui::quitEventLoop();
    });
    window->on_dismissed([]() { kivo_ui::quitEventLoop(); });

    if (request.hasPosition) {
        window->window().setPosition(static_cast<float>(request.x), static_cast<float>(request.y));
    }

    kivo_ui::Status status = window->show();
    if (status.ok()) {
        status = kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilLastWindowClosed);
    }
    window->window().hide();
    if (!status.ok()) {
        fprintf(stderr, "KiVo: the prompt window cannot be shown: %s\n", status.message().c_str());
        return kPromptNoRequest;
    }
    return result;
}
