// Cross-checks against Jerasure, an independent implementation of the same
// Cauchy Reed-Solomon code over GF(2^8) with polynomial 0x11D: its parity
// must be rebuilt into the original data bit for bit, and for arbitrary
// (even inconsistent) shard contents both decoders must produce the same
// bytes, since both take the first surviving shards in index order.
#include "core/reedsolomon.h"

#include "gftestutil.h"

#include <gtest/gtest.h>

#include <cauchy.h>
#include <jerasure.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Tables are built once, before any test of the suite runs, since every test creates and runs
// codes.
class JerasureCrossCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { reedSolomonInitTables(); }
};

// Data and parity shards kept apart, as Jerasure takes them in two arrays; the pointer lists point
// into the shards' buffers and stay valid only while those shards are neither resized nor
// replaced.
struct Shards {
    std::vector<Shard> data;
    std::vector<Shard> parity;
    std::vector<char*> dataPointers() { return pointers(data); }
    std::vector<char*> parityPointers() { return pointers(parity); }
    static std::vector<char*> pointers(std::vector<Shard>& shards)
    {
        std::vector<char*> result;
        for (Shard& s : shards) {
            result.push_back((char*)s.data());
        }
        return result;
    }
};

// Parity from Jerasure's encoder with `matrix` (m rows of k).
static Shards jerasureEncode(int k, int m, int* matrix, int size, std::mt19937& random)
{
    // Data is random, parity starts zeroed and is then filled by Jerasure with word size 8, so the
    // result carries Jerasure's parity for our decoder to check.
    Shards shards;
    shards.data = randomShards(k, size, random);
    shards.parity.assign(m, Shard(size, 0));
    std::vector<char*> data = shards.dataPointers(), parity = shards.parityPointers();
    jerasure_matrix_encode(k, m, 8, matrix, data.data(), parity.data(), size);
    return shards;
}

// Runs our reconstruction over the shards with the given lost ones.
static int rebuild(REED_SOLOMON_CODE* code, Shards& shards, const std::vector<uint8_t>& lost, int size,
                   std::mt19937& random)
{
    // Index i of this list matches lost[i]: data shards take 0 to k-1 and parity k to n-1, the
    // order reedSolomonReconstruct reads the flags in.
    std::vector<uint8_t*> pointers;
    for (Shard& s : shards.data) {
        pointers.push_back(s.data());
    }
    for (Shard& s : shards.parity) {
        pointers.push_back(s.data());
    }
    // Lost shards get random bytes, so a rebuild that skipped one, or read from one, shows up as a
    // mismatch with the original data.
    for (size_t i = 0; i < lost.size(); i++) {
        if (lost[i]) {
            for (int b = 0; b < size; b++) {
                pointers[i][b] = (uint8_t)random();   // stale contents
            }
        }
    }
    return reedSolomonReconstruct(code, pointers.data(), lost.data(), (int)pointers.size(), size);
}

TEST_F(JerasureCrossCheck, BothBuildTheSameCauchyMatrix)
{
    // From the smallest code to shapes of 255 shards in all, with lopsided ones of one data or one
    // parity shard.
    const int shapes[][2] = {{1, 1}, {4, 2}, {20, 6}, {100, 25}, {200, 55}, {254, 1}, {1, 254}, {128, 127}};
    for (const auto& shape : shapes) {
        int k = shape[0], m = shape[1];
        int* matrix = cauchy_original_coding_matrix(k, m, 8);
        ASSERT_NE(matrix, nullptr);
        REED_SOLOMON_CODE* code = reedSolomonCreate(k, m);
        ASSERT_NE(code, nullptr);
        // Our parity rows begin after the first k*k entries of code->matrix; Jerasure's matrix
        // holds only the m rows of k, entry for entry.
        for (int i = 0; i < m * k; i++) {
            ASSERT_EQ(code->matrix[k * k + i], matrix[i]) << k << " + " << m << ", entry " << i;
        }
        reedSolomonRelease(code);
        free(matrix);
    }
}

TEST_F(JerasureCrossCheck, EveryLossPatternOfSmallCodes)
{
    std::mt19937 random(21);
    const int shapes[][2] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {6, 4}, {8, 2}, {3, 7}};
    const int size = 64;
    for (const auto& shape : shapes) {
        // n is at most 10 here, so every one of the 2^n patterns is tried, 1024 for 3 + 7.
        int k = shape[0], m = shape[1], n = k + m;
        int* matrix = cauchy_original_coding_matrix(k, m, 8);
        REED_SOLOMON_CODE* code = reedSolomonCreate(k, m);
        Shards original = jerasureEncode(k, m, matrix, size, random);
        for (int pattern = 0; pattern < (1 << n); pattern++) {
            std::vector<uint8_t> lost(n);
            // Rebuilding needs one surviving parity shard per lost data shard; for 4 + 2, losing
            // data 0 and parity 4 gives 1 <= 1 and success, losing data 0 and 1 and parity 4 gives
            // 2 > 1 and -1.
            int lostData = 0, presentParity = 0;
            for (int i = 0; i < n; i++) {
                lost[i] = (pattern >> i) & 1;
                if (i < k) {
                    lostData += lost[i];
                } else {
                    presentParity += !lost[i];
                }
            }
            // A fresh copy per pattern, since rebuild overwrites lost shards and the
            // reconstruction writes into the data shards.
            Shards shards = original;
            int result = rebuild(code, shards, lost, size, random);
            // Patterns losing only parity fall here too, with lostData 0, and must leave the data
            // as it was.
            if (lostData <= presentParity) {
                ASSERT_EQ(result, 0) << k << " + " << m << ", pattern " << pattern;
                ASSERT_EQ(shards.data, original.data) << k << " + " << m << ", pattern " << pattern;
            } else {
                ASSERT_EQ(result, -1) << k << " + " << m << ", pattern " << pattern;
            }
        }
        reedSolomonRelease(code);
        free(matrix);
    }
}

TEST_F(JerasureCrossCheck, RandomLossesOfLargeCodes)
{
    std::mt19937 random(22);
    const int shapes[][2] = {{20, 6}, {100, 25}, {200, 55}, {128, 127}, {254, 1}, {1, 254}};
    const int size = 1400;
    for (const auto& shape : shapes) {
        int k = shape[0], m = shape[1], n = k + m;
        int* matrix = cauchy_original_coding_matrix(k, m, 8);
        REED_SOLOMON_CODE* code = reedSolomonCreate(k, m);
        Shards original = jerasureEncode(k, m, matrix, size, random);
        for (int round = 0; round < 4; round++) {
            // Lose as many shards as the parity can cover, mostly data.
            std::vector<int> order(n);
            for (int i = 0; i < n; i++) {
                order[i] = i;
            }
            std::shuffle(order.begin(), order.end(), random);
            // Round 0 loses exactly m shards, the most the parity covers; later rounds lose
            // between 1 and m.
            int losses = round == 0 ? m : 1 + (int)(random() % m);
            std::vector<uint8_t> lost(n, 0);
            for (int i = 0; i < losses; i++) {
                lost[order[i]] = 1;
            }
            // Round 1 replaces the random pattern: for 254 + 1 only data shard 0 is lost, for 1 +
            // 254 the one data shard.
            if (round == 1) {
                // All parity present, the first min(k, m) data shards lost.
                std::fill(lost.begin(), lost.end(), 0);
                for (int i = 0; i < std::min(k, m); i++) {
                    lost[i] = 1;
                }
            }
            Shards shards = original;
            // Every pattern here loses at most m shards in all, so each must rebuild.
            ASSERT_EQ(rebuild(code, shards, lost, size, random), 0) << k << " + " << m << ", round " << round;
            ASSERT_EQ(shards.data, original.data) << k << " + " << m << ", round " << round;
        }
        reedSolomonRelease(code);
        free(matrix);
    }
}

TEST_F(JerasureCrossCheck, InconsistentShardsDecodeToTheSameBytes)
{
    std::mt19937 random(23);
    const int shapes[][2] = {{4, 2}, {20, 6}, {100, 25}};
    const int size = 256;
    for (const auto& shape : shapes) {
        int k = shape[0], m = shape[1], n = k + m;
        int* matrix = cauchy_original_coding_matrix(k, m, 8);
        REED_SOLOMON_CODE* code = reedSolomonCreate(k, m);
        for (int round = 0; round < 5; round++) {
            // Random parity that no encoder produced.
            Shards ours;
            ours.data = randomShards(k, size, random);
            ours.parity = randomShards(m, size, random);
            std::vector<uint8_t> lost(n, 0);
            std::vector<int> erasures;
            // Between 1 and m distinct shards lost, drawn again when an index repeats.
            int losses = 1 + (int)(random() % m);
            while ((int)erasures.size() < losses) {
                int index = (int)(random() % n);
                if (!lost[index]) {
                    lost[index] = 1;
                    erasures.push_back(index);
                }
            }
            // Jerasure's decoder reads the erasure list in index order up to a terminating -1.
            std::sort(erasures.begin(), erasures.end());
            erasures.push_back(-1);
            // Copied before our rebuild scrambles the lost shards, so Jerasure sees the shard
            // contents as they were drawn.
            Shards theirs = ours;
            ASSERT_EQ(rebuild(code, ours, lost, size, random), 0);
            std::vector<char*> data = theirs.dataPointers(), parity = theirs.parityPointers();
            ASSERT_EQ(jerasure_matrix_decode(k, m, 8, matrix, 0, erasures.data(), data.data(), parity.data(), size),
                      0);
            // Only rebuilt data shards are compared; surviving ones are left untouched by both
            // decoders.
            for (int i = 0; i < k; i++) {
                if (lost[i]) {
                    ASSERT_EQ(ours.data[i], theirs.data[i]) << k << " + " << m << ", shard " << i;
                }
            }
        }
        reedSolomonRelease(code);
        free(matrix);
    }
}

TEST_F(JerasureCrossCheck, AudioCoefficientsEncodedByJerasureAreRebuilt)
{
    int audioMatrix[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};
    std::mt19937 random(24);
    // The parity rows, stored after the 4 * 4 = 16 leading entries, are replaced with the given
    // coefficients so both sides encode and decode with the same matrix.
    REED_SOLOMON_CODE* code = reedSolomonCreate(4, 2);
    for (int i = 0; i < 8; i++) {
        code->matrix[16 + i] = (uint8_t)audioMatrix[i];
    }
    Shards original = jerasureEncode(4, 2, audioMatrix, 240, random);
    for (int pattern = 0; pattern < 64; pattern++) {
        std::vector<uint8_t> lost(6);
        int lostCount = 0;
        for (int i = 0; i < 6; i++) {
            lost[i] = (pattern >> i) & 1;
            lostCount += lost[i];
        }
        // Patterns losing more than the two parity shards can cover are skipped, leaving 22 of the
        // 64 to rebuild.
        if (lostCount > 2) {
            continue;
        }
        Shards shards = original;
        ASSERT_EQ(rebuild(code, shards, lost, 240, random), 0) << "pattern " << pattern;
        ASSERT_EQ(shards.data, original.data) << "pattern " << pattern;
    }
    reedSolomonRelease(code);
}

}
