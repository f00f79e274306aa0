// The thread checker's canaries on libraries' objects and threads
// (tsancanarylibraries.h).

#include "support/tsancanarylibraries.h"

#include <QByteArray>
#include <QRunnable>
#include <QSslCertificate>
#include <QThreadPool>

#include <SDL.h>
#include <openssl/bio.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "backend/opensslptr.h"
#include "shell/qthandover.h"
#include "support/tsancanary.h"
#include "support/tsancanaryoptimised.h"

namespace librarycanary {

using canary::copyThroughQt;
using canary::seen;

namespace {

// A self-signed certificate of the canaries' own.
const QByteArray canaryCertificate = QByteArrayLiteral(
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhDCCASmgAwIBAgIUV3bQfiNay44a7PVil5fTJkc2YGUwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLa2l2by1jYW5hcnkwIBcNMjYxMjE3MDgyODIxWhgPMjEyNjEx\n"
    "MjMwODI4MjFaMBYxFDASBgNVBAMMC2tpdm8tY2FuYXJ5MFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAEdQzEb6QSeCH3ZUYcCbZBwlBeSBEceAMvRGpiy48sEkC3GnZB\n"
    "tozcPOc+Z4ue/NNVSTQFS6kT31WNRFgxwsHntqNTMFEwHQYDVR0OBBYEFK2OBSFN\n"
    "GiemuFTutajTjqzxNDyKMB8GA1UdIwQYMBaAFK2OBSFNGiemuFTutajTjqzxNDyK\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAMPJBxk8v0QITJ81\n"
    "1Y9kqkhm5uF5HP1LfzbonKuDiPeCAiEArGFulrjFZQPZqS7C/eoR3CID86oaiV+4\n"
    "1i48aSPAkKs=\n"
    "-----END CERTIFICATE-----\n");

// The canary's certificate; ends the canary, failed, when Qt's TLS backend
// cannot read it (the quiet case would pass on null certificates).
QSslCertificate readCertificate()
{
    const QSslCertificate certificate(canaryCertificate, QSsl::Pem);
    if (certificate.isNull()) {
        std::fprintf(stderr, "canary: Qt's TLS backend did not read the certificate\n");
        std::exit(1);
    }
    return certificate;
}

}

void bioFreedWhileRead()
{
    OpenSslPtr<BIO> bio = writableBio();
    // BIO_write answers how many bytes it wrote, six for "canary" without its terminator; on any
    // other answer the canary returns before starting the reader, so nothing is reported.
    if (BIO_write(bio.get(), "canary", 6) != 6) {
        std::fprintf(stderr, "canary: nothing written to the memory buffer\n");
        return;
    }
    std::atomic<bool> read{false};
    // The reader captures the raw buffer, not the owning pointer, so it holds no reference of its
    // own and no drop of a reference orders its read before the free.
    std::thread reader([buffer = bio.get(), &read] {
        char bytes[6] = {};
        std::fprintf(stderr, "read %d bytes\n", BIO_read(buffer, bytes, sizeof bytes));
        // Relaxed, so the free's wait on it in seen() orders nothing for the checker.
        read.store(true, std::memory_order_relaxed);
    });
    // The buffer is freed only after the reader has read; after five seconds unseen, the owner
    // frees it at the function's end, after the join, which the checker does count as ordering.
    if (seen(read)) {
        bio.reset();
    }
    reader.join();
}

void certificateDeletedWhileRead()
{
    // One heap object, not a copy, so both threads reach the same certificate through a raw
    // pointer.
    auto* certificate = new QSslCertificate(readCertificate());
    std::atomic<bool> read{false};
    std::thread reader([certificate, &read] {
        std::fprintf(stderr, "encoded %d bytes\n", int(certificate->toDer().size()));
        read.store(true, std::memory_order_relaxed);
    });
    if (seen(read)) {
        // The destructor's drop acquires only earlier drops, and the reader dropped nothing, so
        // its encoding stays unordered with this delete.
        delete certificate;
    }
    reader.join();
}

void certificateLastCopyDroppedAfterCompare()
{
    // Read separately from the same text, so it has its own private object, not the one the two
    // runnables share.
    const QSslCertificate other = readCertificate();
    std::atomic<bool> compared{false};
    QRunnable* comparing = nullptr;
    QRunnable* dropping = nullptr;
    {
        // Two copies of one certificate, held by the runnables alone.
        const QSslCertificate shared = readCertificate();
        // Held in std::optional so that each runnable can drop its copy inside its run with
        // reset().
        comparing = QRunnable::create([first = std::optional(shared), &other, &compared]() mutable {
            std::fprintf(stderr, "the same certificate: %d\n", int(*first == other));
            // This drop releases on the shared private object, before the flag is set.
            first.reset();
            compared.store(true, std::memory_order_relaxed);
        });
        dropping = QRunnable::create([last = std::optional(shared), &compared]() mutable {
            if (seen(compared)) {
                // With the comparing copy gone, Qt's count here is one, so this drop also acquires
                // that earlier release before the private object is freed.
                last.reset();
            }
        });
    }
    // Pools of their own, so that the two runs take two threads.
    QThreadPool comparingPool;
    QThreadPool droppingPool;
    qthandover::startOnPool(comparingPool, comparing);
    qthandover::startOnPool(droppingPool, dropping);
    comparingPool.waitForDone();
    droppingPool.waitForDone();
    // Without the compare the canary's silence would prove nothing, so the run fails.
    if (!compared.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "canary: the certificates were never compared\n");
        std::exit(1);
    }
}

void sdlTimerThroughQt()
{
    QByteArray shared;
    // Capacity is allocated here, on this thread, so the six appended bytes land in this block
    // rather than in one the callback allocates.
    shared.reserve(64);
    const QByteArray text("canary");
    std::atomic<bool> appended{false};
    optimisedcanary::TimerAppend append{shared, text, appended};
    // Starts SDL's timer thread, which the callback's reads of `append` then
    // come after.
    if (SDL_InitSubSystem(SDL_INIT_TIMER) != 0) {
        std::fprintf(stderr, "canary: no SDL timers: %s\n", SDL_GetError());
        return;
    }
    // Copies only when the timer was added and its callback appended within five seconds;
    // otherwise nothing races.
    if (optimisedcanary::appendOnSdlTimer(append) && seen(appended)) {
        // The unlocked read of what the timer thread wrote, left for the checker to report.
        copyThroughQt(shared.constData(), int(text.size()));
    }
    SDL_QuitSubSystem(SDL_INIT_TIMER);
}

}
