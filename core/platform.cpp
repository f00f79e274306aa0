/*
 * Copies C strings without cutting them, and brackets a connection attempt with platform start-up
 * and shut-down.
 */
#include "core/platform.h"

#include "core/rudp.h"

#include <string.h>

bool safeStrcpy(char* dest, size_t destSize, const char* src)
{
    if (destSize == 0) {
        return false;
    }
    // strnlen stops at destSize. With destSize 4, "abc" gives 3 and copies four bytes including
    // its terminator, while "abcd" gives 4 and is refused.
    size_t length = strnlen(src, destSize);
    if (length == destSize) {
        dest[0] = '\0';
        return false;
    }
    memcpy(dest, src, length + 1);
    return true;
}

int platformStartup(void)
{
    initializeClocks();

    int err = initializeSockets();
    if (err != 0) {
        return err;
    }
    err = rudpInitialize();
    if (err != 0) {
        // Undoes the sockets start-up, so a failed start leaves nothing initialized.
        cleanupSockets();
        return err;
    }
    beginWlanStreamingMode();
    return 0;
}

void platformShutdown(void)
{
    endWlanStreamingMode();
    cleanupSockets();
    rudpDeinitialize();
}
