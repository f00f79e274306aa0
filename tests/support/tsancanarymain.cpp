// A fault of project code that ThreadSanitizer must report with
// tests/tsan.supp in force (thread-checked build only, beside
// tsancanaries.cpp): main() itself calls Qt on data that another thread
// allocated and wrote through Qt, with no lock. Compiled optimised, as the product's code
// is (tests/support/CMakeLists.txt), so that main's call into Qt leaves no
// frame of main's own below Qt's: only main's return address into the C
// library, which lies under every call on the main thread.

#include <QByteArray>

#include <atomic>
#include <cstdio>
#include <thread>

#include "support/tsancanary.h"
#include "support/tsancanaryoptimised.h"

int main()
{
    // The thread's append allocates the array's block and copies the
    // literal's bytes into it (an array on the heap it would share instead).
    QByteArray shared;
    const QByteArray text = QByteArrayLiteral("canary");
    std::atomic<bool> appended{false};
    std::thread writer = optimisedcanary::appendOnThreadOfItsOwn(shared, text, appended);
    if (canary::seen(appended)) {
        const QByteArray copy(shared.constData(), text.size());
        std::fprintf(stderr, "copied %d bytes\n", int(copy.size()));
    }
    writer.join();
    std::fprintf(stderr, "canary main-through-qt: the thread checker reported nothing\n");
    return 1;
}
