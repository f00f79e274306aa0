// A child for the allocator-heap test, built without the sanitizers (whose
// allocator has no per-thread heaps): sixteen threads allocate while all of
// them are alive; prints how many heaps the C library's allocator then has.
//
//   platform_heaps_child limit    bounds the heaps first, as the programs do
//   platform_heaps_child          leaves the allocator as it is

#include "platform/memory.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc > 1 && strcmp(argv[1], "limit") == 0) {
        platform::limitThreadHeaps();
    }
    constexpr int kThreads = 16;
    std::mutex lock;
    std::condition_variable allocated;
    int holding = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&] {
            void* block = malloc(1000);
            std::unique_lock<std::mutex> guard(lock);
            holding++;
            allocated.notify_all();
            allocated.wait(guard, [&] { return holding == kThreads; });
            guard.unlock();
            free(block);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    char* report = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&report, &size);
    if (out == nullptr || malloc_info(0, out) != 0) {
        return 2;
    }
    fclose(out);
    int heaps = 0;
    for (const char* at = report; (at = strstr(at, "<heap nr=")) != nullptr; at++) {
        heaps++;
    }
    free(report);
    printf("%d\n", heaps);
    return 0;
}
