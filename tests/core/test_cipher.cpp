// Known answers for the stream ciphers, computed by an independent
// implementation (Python's cryptography package) while the test runs.
#include "core/cipher.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes bytes as lowercase hex for the reference script. An empty vector becomes "-", so every
// request line keeps its four space-separated words.
static std::string toHex(const Bytes& bytes)
{
    if (bytes.empty()) {
        return "-";
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Inverse of toHex: "-" gives an empty vector, and hex digits are parsed two at a time, so a
// trailing odd digit is ignored.
static Bytes fromHex(const std::string& text)
{
    Bytes bytes;
    if (text == "-") {
        return bytes;
    }
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    }
    return bytes;
}

// Builds a repeatable test vector in which byte i is seed + 7*i modulo 256; for example, seed 0x10
// gives 10 17 1e 25.
static Bytes pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; i++) {
        bytes[i] = (uint8_t)(seed + i * 7);
    }
    return bytes;
}

// Runs the reference script over the requests and returns one answer line
// per request, split into words.
static std::vector<std::vector<std::string>> reference(const std::vector<std::string>& requests)
{
    // mkstemp replaces the six X's with a unique suffix and opens the file. The requests are
    // written into it one per line so the script can read them on standard input.
    char path[] = "/tmp/kivo-aes-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string input;
    for (const std::string& request : requests) {
        input += request + "\n";
    }
    EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
    close(fd);

    // The temporary file is redirected into the script named by AES_REFERENCE_SCRIPT, so every
    // request is answered in a single run.
    std::string command = std::string("/usr/bin/python3 ") + AES_REFERENCE_SCRIPT + " < " + path;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::vector<std::vector<std::string>> answers;
    char line[8192];
    // Each output line is split on whitespace. GCM answers are expected to hold ciphertext and
    // tag, while the CBC tests read only the first word.
    while (pipe != nullptr && fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream words(line);
        std::vector<std::string> parts;
        std::string word;
        while (words >> word) {
            parts.push_back(word);
        }
        answers.push_back(parts);
    }
    // A failed popen or a nonzero exit status fails the test. The temporary file is removed either
    // way, and a count mismatch is reported too.
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0);
    unlink(path);
    EXPECT_EQ(answers.size(), requests.size());
    return answers;
}

// One request line is the kind followed by key, IV and data in hex; for example, empty GCM data
// ends in "-".
static std::string request(const char* kind, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    return std::string(kind) + " " + toHex(key) + " " + toHex(iv) + " " + toHex(data);
}

class CipherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = createCipherContext();
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override { destroyCipherContext(context); }

    // Wraps encryptData with a fixed 16-byte key. Input grows by 16 bytes so the cipher can pad in
    // place past plainLength, and output gets 32 spare bytes. On success output is trimmed to the
    // count written, and on failure it is emptied. A null ctx falls back to the fixture's context.
    bool encrypt(int algorithm, int flags, const Bytes& k, const Bytes& iv, Bytes& input, Bytes& output,
                 Bytes* tag = nullptr, CIPHER_CONTEXT* ctx = nullptr)
    {
        size_t plainLength = input.size();
        input.resize(plainLength + 16);   // room for in-place padding
        output.assign(plainLength + 32, 0);
        int written = -1;
        bool ok = encryptData(ctx ? ctx : context, algorithm, flags, k.data(), 16, iv.data(), (int)iv.size(),
                              tag ? tag->data() : nullptr, tag ? (int)tag->size() : 0, input.data(),
                              (int)plainLength, output.data(), &written);
        output.resize(ok ? written : 0);
        return ok;
    }

    // Takes the ciphertext by value so callers can pass temporaries such as fromHex results.
    // Output is sized with 32 spare bytes and trimmed like encrypt's.
    bool decrypt(int algorithm, int flags, const Bytes& k, const Bytes& iv, Bytes input, Bytes& output,
                 Bytes* tag = nullptr, CIPHER_CONTEXT* ctx = nullptr)
    {
        output.assign(input.size() + 32, 0);
        int written = -1;
        bool ok = decryptData(ctx ? ctx : context, algorithm, flags, k.data(), 16, iv.data(), (int)iv.size(),
                              tag ? tag->data() : nullptr, tag ? (int)tag->size() : 0, input.data(),
                              (int)input.size(), output.data(), &written);
        output.resize(ok ? written : 0);
        return ok;
    }

    CIPHER_CONTEXT* context = nullptr;
    const Bytes key = pattern(16, 0x10);
};

TEST_F(CipherTest, GcmMatchesTheReferenceAndRejectsAnyChange)
{
    // Both a 12-byte and a 16-byte IV are tried. The lengths cover empty data, one byte, just
    // under one block, exactly one block and more than one block.
    const Bytes iv12 = pattern(12, 0x40);
    const Bytes iv16 = pattern(16, 0x80);
    const size_t lengths[] = {0, 1, 15, 16, 33, 100};

    std::vector<std::string> requests;
    for (const Bytes* iv : {&iv12, &iv16}) {
        for (size_t length : lengths) {
            // All requests go to one script run. The answers are consumed below in the same
            // nested-loop order through index.
            requests.push_back(request("gcm", key, *iv, pattern(length, (uint8_t)length)));
        }
    }
    auto answers = reference(requests);
    ASSERT_EQ(answers.size(), requests.size());

    size_t index = 0;
    for (const Bytes* iv : {&iv12, &iv16}) {
        for (size_t length : lengths) {
            SCOPED_TRACE("iv " + std::to_string(iv->size()) + ", length " + std::to_string(length));
            const Bytes plain = pattern(length, (uint8_t)length);
            const auto& answer = answers[index++];
            ASSERT_EQ(answer.size(), 2u);

            // Each case uses fresh contexts, since a context keeps its key and state from one call
            // to the next, as the following test shows.
            CIPHER_CONTEXT* enc = createCipherContext();
            CIPHER_CONTEXT* dec = createCipherContext();
            Bytes input = plain, sealed, tag(16);
            ASSERT_TRUE(encrypt(CIPHER_AES_128_GCM, 0, key, *iv, input, sealed, &tag, enc));
            EXPECT_EQ(toHex(sealed), answer[0]);
            EXPECT_EQ(toHex(tag), answer[1]);

            Bytes opened;
            ASSERT_TRUE(decrypt(CIPHER_AES_128_GCM, 0, key, *iv, sealed, opened, &tag, dec));
            EXPECT_EQ(opened, plain);

            Bytes badTag = tag;
            // Flipping one tag bit, at a position that varies with length, must make decryption
            // fail.
            badTag[length % 16] ^= 0x01;
            EXPECT_FALSE(decrypt(CIPHER_AES_128_GCM, 0, key, *iv, sealed, opened, &badTag, dec));
            if (length > 0) {
                Bytes badText = sealed;
                // Empty plaintext has no ciphertext byte to corrupt, so for length 0 only the tag
                // check is exercised.
                badText[length / 2] ^= 0x80;
                EXPECT_FALSE(decrypt(CIPHER_AES_128_GCM, 0, key, *iv, badText, opened, &tag, dec));
            }
            destroyCipherContext(enc);
            destroyCipherContext(dec);
        }
    }
}

TEST_F(CipherTest, GcmContextKeepsItsKeyUntilResetIv)
{
    const Bytes iv1 = pattern(12, 1), iv2 = pattern(12, 2);
    const Bytes otherKey = pattern(16, 0x99);
    const Bytes plain = pattern(40, 3);
    auto answers = reference({request("gcm", key, iv1, plain), request("gcm", key, iv2, plain),
                              request("gcm", otherKey, iv2, plain)});
    ASSERT_EQ(answers.size(), 3u);

    Bytes input = plain, sealed, tag(16);
    // The first use of the fixture context loads both the key and iv1.
    ASSERT_TRUE(encrypt(CIPHER_AES_128_GCM, 0, key, iv1, input, sealed, &tag));
    EXPECT_EQ(toHex(sealed), answers[0][0]);

    // A later call loads only the new IV: the key passed with it is ignored.
    input = plain;
    ASSERT_TRUE(encrypt(CIPHER_AES_128_GCM, 0, otherKey, iv2, input, sealed, &tag));
    EXPECT_EQ(toHex(sealed), answers[1][0]);
    EXPECT_EQ(toHex(tag), answers[1][1]);

    // With CIPHER_FLAG_RESET_IV the context is set up afresh, key included.
    input = plain;
    ASSERT_TRUE(encrypt(CIPHER_AES_128_GCM, CIPHER_FLAG_RESET_IV, otherKey, iv2, input, sealed, &tag));
    EXPECT_EQ(toHex(sealed), answers[2][0]);
    EXPECT_EQ(toHex(tag), answers[2][1]);
}

// With CIPHER_FLAG_PAD_TO_BLOCK, 10 bytes become one 16-byte block whose six pad bytes each hold
// 6, written into the caller's input buffer. The 32-byte input, already a whole number of blocks,
// gets no extra block.
TEST_F(CipherTest, CbcPaddingToBlockPadsInPlaceWithThePadCount)
{
    const Bytes iv = pattern(16, 0x20);
    const Bytes ten = pattern(10, 5), thirtyTwo = pattern(32, 6);
    // Padding ten bytes to a block with the pad count is PKCS#7 padding.
    auto answers = reference({request("cbc-pkcs7", key, iv, ten), request("cbc", key, iv, thirtyTwo)});
    ASSERT_EQ(answers.size(), 2u);

    // A second context handles the 32-byte case, because the fixture context would otherwise chain
    // on from the first call's block.
    CIPHER_CONTEXT* second = createCipherContext();
    Bytes input = ten, sealed;
    ASSERT_TRUE(encrypt(CIPHER_AES_128_CBC, CIPHER_FLAG_PAD_TO_BLOCK, key, iv, input, sealed));
    EXPECT_EQ(sealed.size(), 16u);
    EXPECT_EQ(toHex(sealed), answers[0][0]);
    for (size_t i = 10; i < 16; i++) {
        EXPECT_EQ(input[i], 0x06) << "pad byte " << i;
    }

    input = thirtyTwo;
    ASSERT_TRUE(encrypt(CIPHER_AES_128_CBC, CIPHER_FLAG_PAD_TO_BLOCK, key, iv, input, sealed, nullptr, second));
    EXPECT_EQ(sealed.size(), 32u);
    EXPECT_EQ(toHex(sealed), answers[1][0]);
    destroyCipherContext(second);
}

TEST_F(CipherTest, CbcChainsAcrossCallsUnlessTheIvIsReset)
{
    const Bytes iv = pattern(16, 0x30), otherIv = pattern(16, 0x70);
    const Bytes first = pattern(32, 1), second = pattern(32, 2);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    auto answers = reference({request("cbc", key, iv, both), request("cbc", key, otherIv, second)});
    ASSERT_EQ(answers.size(), 2u);

    Bytes input = first, out1, out2;
    ASSERT_TRUE(encrypt(CIPHER_AES_128_CBC, 0, key, iv, input, out1));
    input = second;
    // The IV passed with the second call does not matter: the chain goes on.
    ASSERT_TRUE(encrypt(CIPHER_AES_128_CBC, 0, key, otherIv, input, out2));
    // The two outputs joined must equal one CBC pass over all 64 bytes with the first IV.
    Bytes chained = out1;
    chained.insert(chained.end(), out2.begin(), out2.end());
    EXPECT_EQ(toHex(chained), answers[0][0]);

    input = second;
    ASSERT_TRUE(encrypt(CIPHER_AES_128_CBC, CIPHER_FLAG_RESET_IV, key, otherIv, input, out2));
    EXPECT_EQ(toHex(out2), answers[1][0]);
}

// CIPHER_FLAG_FINISH adds the standard padding, so 20 bytes become 32 and 32 bytes gain a whole
// pad block to make 48. RESET_IV makes each call start independently of the last.
TEST_F(CipherTest, CbcFinishAddsAndChecksTheStandardPadding)
{
    const Bytes iv = pattern(16, 0x44);
    const Bytes twenty = pattern(20, 9), thirtyTwo = pattern(32, 10);
    // Blocks whose last byte is no valid pad count (0 and 17).
    Bytes zeroPad = pattern(16, 11), longPad = pattern(16, 12);
    zeroPad[15] = 0x00;
    longPad[15] = 0x11;
    auto answers = reference({request("cbc-pkcs7", key, iv, twenty), request("cbc-pkcs7", key, iv, thirtyTwo),
                              request("cbc", key, iv, zeroPad), request("cbc", key, iv, longPad)});
    ASSERT_EQ(answers.size(), 4u);

    const int reset = CIPHER_FLAG_RESET_IV | CIPHER_FLAG_FINISH;
    Bytes input = twenty, sealed;
    ASSERT_TRUE(encrypt(CIPHER_AES_128_CBC, reset, key, iv, input, sealed));
    EXPECT_EQ(toHex(sealed), answers[0][0]);
    input = thirtyTwo;
    ASSERT_TRUE(encrypt(CIPHER_AES_128_CBC, reset, key, iv, input, sealed));
    EXPECT_EQ(sealed.size(), 48u);
    EXPECT_EQ(toHex(sealed), answers[1][0]);

    CIPHER_CONTEXT* dec = createCipherContext();
    Bytes opened;
    ASSERT_TRUE(decrypt(CIPHER_AES_128_CBC, reset, key, iv, fromHex(answers[0][0]), opened, nullptr, dec));
    EXPECT_EQ(opened, twenty);
    ASSERT_TRUE(decrypt(CIPHER_AES_128_CBC, reset, key, iv, fromHex(answers[1][0]), opened, nullptr, dec));
    EXPECT_EQ(opened, thirtyTwo);
    // These blocks were encrypted without padding. Their decrypted last byte is 0 or 17, neither a
    // count from 1 to 16, so both decryptions must fail.
    EXPECT_FALSE(decrypt(CIPHER_AES_128_CBC, reset, key, iv, fromHex(answers[2][0]), opened, nullptr, dec));
    EXPECT_FALSE(decrypt(CIPHER_AES_128_CBC, reset, key, iv, fromHex(answers[3][0]), opened, nullptr, dec));
    destroyCipherContext(dec);
}

TEST_F(CipherTest, UnknownAlgorithmFails)
{
    Bytes input = pattern(16, 0), output;
    // Algorithm values 3 and 0 are not among the known constants, so both the encrypt and the
    // decrypt call must fail.
    EXPECT_FALSE(encrypt(3, 0, key, pattern(16, 0), input, output));
    EXPECT_FALSE(decrypt(0, 0, key, pattern(16, 0), input, output));
}

TEST(CoreRandom, RandomBytesFillsTheBuffer)
{
    uint8_t a[32] = {}, b[32] = {};
    // randomBytes returns 1 on success. Two 32-byte draws are expected to differ, which fails only
    // with negligible probability.
    ASSERT_EQ(randomBytes(a, sizeof(a)), 1);
    ASSERT_EQ(randomBytes(b, sizeof(b)), 1);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

}
