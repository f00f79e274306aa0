#pragma once

// AES-128-GCM and AES-128-CBC contexts of the encrypted streams, and random
// bytes. One context serves one direction of one stream for its whole life:
// the key and, for CBC, the running chain live in it.

#include <stdbool.h>
#include <stdint.h>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

#define CIPHER_AES_128_CBC 1
#define CIPHER_AES_128_GCM 2

#define CIPHER_FLAG_RESET_IV 0x1
#define CIPHER_FLAG_FINISH 0x2
#define CIPHER_FLAG_PAD_TO_BLOCK 0x4

typedef struct CIPHER_CONTEXT {
    EVP_CIPHER_CTX* ctx;
    uint8_t initialized;
} CIPHER_CONTEXT;

// Null when an allocation fails.
CIPHER_CONTEXT* createCipherContext(void);
void destroyCipherContext(CIPHER_CONTEXT* context);

// Encrypts or decrypts `input` into `output` and stores the bytes written in
// *outputLength. Keys are always 16 bytes (keyLength is not used).
//
// GCM: the first call (or one with CIPHER_FLAG_RESET_IV) sets up key, IV and
// IV length; later calls load only the new IV. The output is as long as the
// input; encryption writes tagLength bytes of tag, decryption checks the tag
// passed in and fails on a mismatch.
//
// CBC: the first call sets key and IV; later calls continue the chain of the
// previous one unless CIPHER_FLAG_RESET_IV reloads the IV. Encryption with
// CIPHER_FLAG_PAD_TO_BLOCK pads `input` in place up to the next multiple of 16
// with the pad count (the buffer needs room for 15 more bytes; a multiple of
// 16 is left alone). CIPHER_FLAG_FINISH also runs the final step with the
// standard block padding: encryption adds a padding block, decryption checks
// and strips it. The output needs room for the input plus 16 bytes.
//
// Any other algorithm and any cipher library failure give false.
bool encryptData(CIPHER_CONTEXT* context, int algorithm, int flags, const uint8_t* key, int keyLength,
                 const uint8_t* iv, int ivLength, uint8_t* tag, int tagLength, uint8_t* input,
                 int inputLength, uint8_t* output, int* outputLength);
bool decryptData(CIPHER_CONTEXT* context, int algorithm, int flags, const uint8_t* key, int keyLength,
                 const uint8_t* iv, int ivLength, uint8_t* tag, int tagLength, uint8_t* input,
                 int inputLength, uint8_t* output, int* outputLength);

// Cryptographic random bytes; the cipher library's result (1 for success).
int randomBytes(uint8_t* buffer, int length);
