// Decryption of an audio payload as the audio stream does it: AES-128-CBC
// with a fresh IV per packet and the standard padding checked and stripped.
// The input is a 16-bit sequence number, then the payload as received.

#include "core/cipher.h"

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CIPHER_CONTEXT* context = createCipherContext();
    static const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    if (context == nullptr || size < 2 || size > 2 + 1400) {
        return 0;
    }
    uint8_t iv[16] = {0};
    iv[2] = data[0];
    iv[3] = data[1];
    uint8_t payload[1400];
    memcpy(payload, data + 2, size - 2);
    uint8_t plain[1400 + 16];
    int plainLength = -1;
    if (decryptData(context, CIPHER_AES_128_CBC, CIPHER_FLAG_RESET_IV | CIPHER_FLAG_FINISH, key, 16, iv, 16, nullptr,
                    0, payload, (int)(size - 2), plain, &plainLength)) {
        if (plainLength < 0 || plainLength > (int)(size - 2)) {
            abort();
        }
    }
    return 0;
}
