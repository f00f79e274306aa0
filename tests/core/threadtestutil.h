#pragma once

// Helpers for tests that check that a thread is still blocked.

#include <chrono>
#include <future>
#include <memory>

// Starts `work` on a thread of its own and returns once that thread runs (at
// most 10 s later), so that a check that the work is still blocked looks at a
// thread that got as far as its wait, not at one that was not scheduled yet.
template <typename Work>
auto startedAsync(Work work) -> std::future<decltype(work())>
{
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> isRunning = running->get_future();
    auto result = std::async(std::launch::async, [running, work]() mutable {
        running->set_value();
        return work();
    });
    isRunning.wait_for(std::chrono::seconds(10));
    return result;
}
