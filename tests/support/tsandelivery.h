#pragma once

// The blocks of the queued signal events this thread is delivering now
// (thread-checked test programs only). Qt builds a queued signal's event
// inside its activate, after the emitting thread's hand-over: it allocates the
// argument array and the arguments' copies there and fills them with its own
// (uninstrumented) code. tsanqueuedsignal.cpp files them here around the
// slot's call, and tsanreportfilter.cpp drops a report of this thread's access
// inside them, or of its freeing the event itself afterwards: they are the
// event's, reached by nothing else than this call.

#include <cstdint>

namespace tsansupport {

struct DeliveredEvents {
    static constexpr int maxBlocks = 64;
    struct Block {
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
    };
    Block blocks[maxBlocks];
    int count = 0;
    // The argument arrays of the last events delivered on this thread: Qt
    // deletes the event (whose block holds its array when it has few
    // arguments) once the slot returns.
    static constexpr int maxRecent = 32;
    std::uintptr_t recentArguments[maxRecent] = {};
    int nextRecent = 0;
};

// Defined in tsanreportfilter.cpp.
extern thread_local DeliveredEvents deliveredEvents;

}
