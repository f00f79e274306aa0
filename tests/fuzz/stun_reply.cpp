// The STUN server's binding reply. The transaction id the reply is checked
// against is its own, so that the attribute walk is reached.

#include "core/connectivity.h"

#include <stdint.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The query reads into a buffer of this size.
    if (size > 1024) {
        return 0;
    }
    uint8_t transactionId[12] = {0};
    if (size >= 20) {
        memcpy(transactionId, data + 8, sizeof(transactionId));
    }
    in_addr_t address = 0;
    (void)parseStunBindingReply(data, (int)size, transactionId, &address);
    return 0;
}
