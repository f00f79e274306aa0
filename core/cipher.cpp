/*
 * Wraps OpenSSL EVP contexts for AES-128 in GCM and CBC mode behind one encrypt and decrypt pair.
 * encryptData and decryptData both go through runCipher, which dispatches on the algorithm to
 * runGcm or runCbc. Each of those consults the context's initialized flag, so the key is loaded
 * only on the first call and later calls reuse the EVP state. The flags choose IV reloading, CBC
 * block padding and the CBC final step.
 */
#include "core/cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdlib.h>

CIPHER_CONTEXT* createCipherContext(void)
{
    CIPHER_CONTEXT* context = (CIPHER_CONTEXT*)malloc(sizeof(*context));
    if (context == nullptr) {
        return nullptr;
    }
    context->ctx = EVP_CIPHER_CTX_new();
    if (context->ctx == nullptr) {
        free(context);
        return nullptr;
    }
    // Zero makes the first encrypt or decrypt do the full cipher, key and IV setup.
    context->initialized = 0;
    return context;
}

void destroyCipherContext(CIPHER_CONTEXT* context)
{
    if (context == nullptr) {
        return;
    }
    EVP_CIPHER_CTX_free(context->ctx);
    free(context);
}

static bool prepareGcm(CIPHER_CONTEXT* context, int flags, bool encrypt, const uint8_t* key,
                       const uint8_t* iv, int ivLength)
{
    EVP_CIPHER_CTX* ctx = context->ctx;
    int enc = encrypt ? 1 : 0;
    // With RESET_IV the full setup is repeated, key included. The cipher must be selected before
    // the IV-length control, and that control must come before key and IV are loaded.
    if (!context->initialized || (flags & CIPHER_FLAG_RESET_IV)) {
        if (EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1 ||
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, enc) != 1) {
            return false;
        }
        context->initialized = 1;
        return true;
    }
    // Null cipher and key keep both and restart GCM with only the new IV.
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) == 1;
}

static bool runGcm(CIPHER_CONTEXT* context, int flags, bool encrypt, const uint8_t* key,
                   const uint8_t* iv, int ivLength, uint8_t* tag, int tagLength, const uint8_t* input,
                   int inputLength, uint8_t* output, int* outputLength)
{
    if (!prepareGcm(context, flags, encrypt, key, iv, ivLength)) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = context->ctx;
    int written = 0;
    if (EVP_CipherUpdate(ctx, output, &written, input, inputLength) != 1) {
        return false;
    }
    // For decryption the expected tag must be set before the final step, which is where OpenSSL
    // checks it; a mismatch fails there.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tagLength, tag) != 1) {
        return false;
    }
    int finalWritten = 0;
    if (EVP_CipherFinal_ex(ctx, output + written, &finalWritten) != 1) {
        return false;
    }
    // For encryption the tag can only be read after the final step.
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tagLength, tag) != 1) {
        return false;
    }
    *outputLength = written + finalWritten;
    return true;
}

static bool runCbc(CIPHER_CONTEXT* context, int flags, bool encrypt, const uint8_t* key,
                   const uint8_t* iv, uint8_t* input, int inputLength, uint8_t* output,
                   int* outputLength)
{
    EVP_CIPHER_CTX* ctx = context->ctx;
    int enc = encrypt ? 1 : 0;
    if (!context->initialized) {
        if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, enc) != 1) {
            return false;
        }
        context->initialized = 1;
    } else if (flags & CIPHER_FLAG_RESET_IV) {
        // Only the IV is replaced; the key from the first call stays.
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc) != 1) {
            return false;
        }
    }

    if (encrypt && (flags & CIPHER_FLAG_PAD_TO_BLOCK)) {
        // An inputLength of 20 gives a padding of 12, so bytes 20 to 31 become 12 and 32 bytes are
        // encrypted. An inputLength of 32 gives 16 and is left alone.
        int padding = 16 - (inputLength % 16);
        if (padding != 16) {
            for (int i = 0; i < padding; i++) {
                input[inputLength + i] = (uint8_t)padding;
            }
            inputLength += padding;
        }
    }

    int written = 0;
    // With OpenSSL's default block padding on, a CBC decryption update keeps back the last block
    // until the final step. Without FINISH, written can therefore be smaller than inputLength.
    if (EVP_CipherUpdate(ctx, output, &written, input, inputLength) != 1) {
        return false;
    }
    if (flags & CIPHER_FLAG_FINISH) {
        int finalWritten = 0;
        if (EVP_CipherFinal_ex(ctx, output + written, &finalWritten) != 1) {
            return false;
        }
        written += finalWritten;
    }
    *outputLength = written;
    return true;
}

static bool runCipher(CIPHER_CONTEXT* context, int algorithm, int flags, bool encrypt,
                      const uint8_t* key, const uint8_t* iv, int ivLength, uint8_t* tag,
                      int tagLength, uint8_t* input, int inputLength, uint8_t* output,
                      int* outputLength)
{
    switch (algorithm) {
    case CIPHER_AES_128_GCM:
        return runGcm(context, flags, encrypt, key, iv, ivLength, tag, tagLength, input, inputLength,
                      output, outputLength);
    case CIPHER_AES_128_CBC:
        return runCbc(context, flags, encrypt, key, iv, input, inputLength, output, outputLength);
    default:
        return false;
    }
}

bool encryptData(CIPHER_CONTEXT* context, int algorithm, int flags, const uint8_t* key, int,
                 const uint8_t* iv, int ivLength, uint8_t* tag, int tagLength, uint8_t* input,
                 int inputLength, uint8_t* output, int* outputLength)
{
    return runCipher(context, algorithm, flags, true, key, iv, ivLength, tag, tagLength, input,
                     inputLength, output, outputLength);
}

bool decryptData(CIPHER_CONTEXT* context, int algorithm, int flags, const uint8_t* key, int,
                 const uint8_t* iv, int ivLength, uint8_t* tag, int tagLength, uint8_t* input,
                 int inputLength, uint8_t* output, int* outputLength)
{
    return runCipher(context, algorithm, flags, false, key, iv, ivLength, tag, tagLength, input,
                     inputLength, output, outputLength);
}

int randomBytes(uint8_t* buffer, int length)
{
    // The result of RAND_bytes is returned unchanged.
    return RAND_bytes(buffer, length);
}
