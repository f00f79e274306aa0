/*
 * Checks the GF(256) tables and the Reed-Solomon code used to rebuild lost data shards. The tables
 * are shared and built once per suite, and every entry is compared with the bit-by-bit helpers of
 * gftestutil. Parity is computed here from the code's own matrix rows, so reedSolomonReconstruct
 * is checked against an independent encoder. A Block holds data then parity shards, a pointer to
 * each and a lost mark per shard. Each test marks some shards lost, overwrites them and expects
 * the data shards back while parity shards stay untouched.
 */
#include "core/reedsolomon.h"

#include "gftestutil.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

class ReedSolomonTest : public ::testing::Test {
protected:
    // The tables are shared, so they are built once before any test of the suite reads them.
    static void SetUpTestSuite() { reedSolomonInitTables(); }
};

TEST_F(ReedSolomonTest, FieldTablesAgreeWithBitwiseArithmetic)
{
    EXPECT_EQ(gfMul[2][0x80], 0x1D);
    EXPECT_EQ(gfInverse[2], 0x8E);
    EXPECT_EQ(gfInverse[0], 0);
    EXPECT_EQ(gfInverse[1], 1);
    // Logs of nonzero elements run 0..254, so 255 at zero is a value no element has.
    EXPECT_EQ(gfLog[0], 255);
    for (int a = 0; a < 256; a++) {
        for (int b = 0; b < 256; b++) {
            ASSERT_EQ(gfMul[a][b], slowMul((uint8_t)a, (uint8_t)b)) << a << " * " << b;
        }
        if (a != 0) {
            EXPECT_EQ(gfInverse[a], slowInverse((uint8_t)a)) << a;
            EXPECT_EQ(gfExp[gfLog[a]], a);
        }
    }
    // gfExp is checked over a second period: entry i + 255 repeats entry i, so indices up to 509
    // hold valid values.
    for (int i = 0; i < 255; i++) {
        EXPECT_EQ(gfExp[i + 255], gfExp[i]);
        EXPECT_EQ(gfLog[gfExp[i]], i);
    }
    // A second build must leave the tables as they were.
    reedSolomonInitTables();   // idempotent
    EXPECT_EQ(gfMul[2][0x80], 0x1D);
}

TEST_F(ReedSolomonTest, CreationBuildsTheCauchyMatrixAndRefusesBadCounts)
{
    REED_SOLOMON_CODE* code = reedSolomonCreate(4, 2);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->totalShards, 6);
    // Rows 0-3 are the identity, so data shards pass through unchanged; parity row r, column c
    // holds the inverse of (r - 4) XOR (2 + c). For row 4, column 1 that is the inverse of 0 ^ 3 =
    // 3.
    for (int r = 0; r < 6; r++) {
        for (int c = 0; c < 4; c++) {
            uint8_t expected = r < 4 ? (r == c) : slowInverse((uint8_t)((r - 4) ^ (2 + c)));
            EXPECT_EQ(code->matrix[r * 4 + c], expected) << "row " << r << ", column " << c;
        }
    }
    reedSolomonRelease(code);

    // The accepted counts show the rule: both counts at least 1 and their sum at most 255. 200 +
    // 55 passes, while 200 + 56 and 128 + 128, both 256, fail. A refusal returns null and prints
    // err=1 to stderr, and release is then called on that null.
    const struct {
        int data;
        int parity;
        bool accepted;
    } counts[] = {{200, 56, false}, {200, 55, true}, {0, 1, false}, {1, 0, false}, {-1, 3, false},
                  {1, 1, true},     {254, 1, true},  {1, 254, true}, {128, 128, false}};
    for (const auto& c : counts) {
        testing::internal::CaptureStderr();
        code = reedSolomonCreate(c.data, c.parity);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code != nullptr, c.accepted) << c.data << " + " << c.parity;
        EXPECT_EQ(printed, c.accepted ? "" : "err=1\n") << c.data << " + " << c.parity;
        reedSolomonRelease(code);
    }
    reedSolomonRelease(nullptr);
}

// Parity computed by the test itself from the code's matrix rows.
static std::vector<Shard> encode(const REED_SOLOMON_CODE* code, const std::vector<Shard>& data)
{
    // All shards share the first one's size. Parity shard j uses matrix row dataShards + j, and
    // each of its bytes is the XOR over the data shards of row[c] times that shard's byte.
    size_t size = data[0].size();
    std::vector<Shard> parity(code->parityShards, Shard(size, 0));
    for (int j = 0; j < code->parityShards; j++) {
        const uint8_t* row = code->matrix + (code->dataShards + j) * code->dataShards;
        for (int c = 0; c < code->dataShards; c++) {
            for (size_t i = 0; i < size; i++) {
                parity[j][i] ^= slowMul(row[c], data[c][i]);
            }
        }
    }
    return parity;
}

// marks holds 1 for a lost shard and 0 for one present; pointers lead into shards, so
// reconstruction writes straight into the Block's own buffers.
struct Block {
    std::vector<Shard> shards;       // data then parity, as handed to the code
    std::vector<uint8_t*> pointers;
    std::vector<uint8_t> marks;

    Block(const REED_SOLOMON_CODE* code, const std::vector<Shard>& data)
    {
        shards = data;
        for (Shard& p : encode(code, data)) {
            shards.push_back(p);
        }
        marks.assign(shards.size(), 0);
        for (Shard& s : shards) {
            pointers.push_back(s.data());
        }
    }
    // Marks the shard lost and fills it with a known byte, so the test can tell whether
    // reconstruction wrote it.
    void lose(int index, uint8_t fill)
    {
        marks[index] = 1;
        memset(shards[index].data(), fill, shards[index].size());
    }
};

TEST_F(ReedSolomonTest, RebuildsLostDataFromParity)
{
    std::mt19937 random(4);
    REED_SOLOMON_CODE* code = reedSolomonCreate(4, 2);
    std::vector<Shard> data = randomShards(4, 1400, random);

    // Data shards 1 and 3 lost, both parity shards there.
    Block block(code, data);
    block.lose(1, 0);
    block.lose(3, 0xAB);
    // Six shards of 1400 bytes each; 0 means every lost data shard was rebuilt.
    ASSERT_EQ(reedSolomonReconstruct(code, block.pointers.data(), block.marks.data(), 6, 1400), 0);
    EXPECT_EQ(block.shards[1], data[1]);
    EXPECT_EQ(block.shards[3], data[3]);

    // One data shard and one parity shard lost: the other parity shard serves.
    Block mixed(code, data);
    mixed.lose(0, 0x55);
    mixed.lose(4, 0x66);
    ASSERT_EQ(reedSolomonReconstruct(code, mixed.pointers.data(), mixed.marks.data(), 6, 1400), 0);
    EXPECT_EQ(mixed.shards[0], data[0]);
    // Parity shard 4 keeps its fill bytes, because only data shards are written.
    EXPECT_EQ(mixed.shards[4], Shard(1400, 0x66)) << "lost parity is not rebuilt";
    reedSolomonRelease(code);
}

TEST_F(ReedSolomonTest, StaleBytesInALostShardDoNotMatter)
{
    std::mt19937 random(5);
    REED_SOLOMON_CODE* code = reedSolomonCreate(6, 3);
    std::vector<Shard> data = randomShards(6, 333, random);
    // Both copies lose shard 2, then one of them is filled with random bytes; both must rebuild
    // the same original.
    Block zeroed(code, data), stale(code, data);
    zeroed.lose(2, 0x00);
    stale.lose(2, 0x00);
    for (uint8_t& b : stale.shards[2]) {
        b = (uint8_t)random();
    }
    ASSERT_EQ(reedSolomonReconstruct(code, zeroed.pointers.data(), zeroed.marks.data(), 9, 333), 0);
    ASSERT_EQ(reedSolomonReconstruct(code, stale.pointers.data(), stale.marks.data(), 9, 333), 0);
    EXPECT_EQ(zeroed.shards[2], stale.shards[2]);
    EXPECT_EQ(stale.shards[2], data[2]);
    reedSolomonRelease(code);
}

TEST_F(ReedSolomonTest, NothingIsWrittenWithoutDataLossOrWithTooLittleParity)
{
    std::mt19937 random(6);
    REED_SOLOMON_CODE* code = reedSolomonCreate(4, 2);
    std::vector<Shard> data = randomShards(4, 64, random);

    // With 2 parity shards, a group that needs repair must keep 4 of its 6 shards. Below that, the
    // call returns -1 and must write nothing; a lost parity shard alone returns 0 without a write.
    const struct {
        const char* name;
        std::vector<int> lost;
        int result;
    } cases[] = {
        {"a lost parity shard alone needs no repair", {5}, 0},
        {"three data shards lost with two parity shards", {0, 1, 2}, -1},
        {"two data shards and one parity shard lost", {0, 1, 4}, -1},
    };
    for (const auto& c : cases) {
        Block block(code, data);
        for (int index : c.lost) {
            block.lose(index, (uint8_t)(0x11 * (index + 1)));
        }
        std::vector<Shard> before = block.shards;
        EXPECT_EQ(reedSolomonReconstruct(code, block.pointers.data(), block.marks.data(), 6, 64), c.result)
            << c.name;
        EXPECT_EQ(block.shards, before) << c.name;
    }
    reedSolomonRelease(code);
}

// Several groups in one call: the data shards of every group come first,
// then the parity shards of every group.
TEST_F(ReedSolomonTest, EachGroupIsRepairedOnItsOwn)
{
    struct Loss {
        int group;
        int index;   // within the group: data 0..k-1, then parity k..k+m-1
    };
    struct Case {
        const char* name;
        int groups;
        std::vector<Loss> lost;
        std::vector<bool> repairable;
        int result;
    };
    // Group indices 0-3 are data and 4-5 parity, as in Block. The call returns -1 if any group is
    // beyond repair, yet the other groups are still rebuilt.
    const std::vector<Case> cases = {
        {"two groups, each with its own losses", 2, {{0, 2}, {0, 5}, {1, 0}, {1, 3}}, {true, true}, 0},
        {"two groups, the second with lost parity only", 2, {{0, 1}, {1, 5}}, {true, true}, 0},
        {"three groups, the middle one unrepairable", 3,
         {{0, 1}, {0, 5}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 3}}, {true, false, true}, -1},
        {"three groups, the first unrepairable", 3, {{0, 0}, {0, 1}, {0, 4}, {1, 3}, {2, 2}, {2, 4}},
         {false, true, true}, -1},
    };

    std::mt19937 random(7);
    const int k = 4;
    const int m = 2;
    const int size = 48;
    REED_SOLOMON_CODE* code = reedSolomonCreate(k, m);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Block> blocks;
        std::vector<std::vector<Shard>> data;
        for (int g = 0; g < c.groups; g++) {
            data.push_back(randomShards(k, size, random));
            blocks.emplace_back(code, data.back());
        }
        for (const Loss& loss : c.lost) {
            // The fill byte depends on group and index, so a write into the wrong group shows.
            blocks[loss.group].lose(loss.index, (uint8_t)(0x10 * (loss.group + 1) + loss.index));
        }
        std::vector<std::vector<Shard>> before;
        for (const Block& block : blocks) {
            before.push_back(block.shards);
        }

        std::vector<uint8_t*> pointers;
        std::vector<uint8_t> marks;
        // Builds the layout: first the data shards of every group, then the parity shards of every
        // group. With 2 groups that is g0 d0-3, g1 d0-3, g0 p0-1, g1 p0-1, twelve pointers.
        for (int part = 0; part < 2; part++) {
            for (Block& block : blocks) {
                int first = part == 0 ? 0 : k;
                int count = part == 0 ? k : m;
                pointers.insert(pointers.end(), block.pointers.begin() + first, block.pointers.begin() + first + count);
                marks.insert(marks.end(), block.marks.begin() + first, block.marks.begin() + first + count);
            }
        }
        ASSERT_EQ(reedSolomonReconstruct(code, pointers.data(), marks.data(), (int)pointers.size(), size), c.result);

        for (int g = 0; g < c.groups; g++) {
            SCOPED_TRACE("group " + std::to_string(g));
            if (!c.repairable[g]) {
                EXPECT_EQ(blocks[g].shards, before[g]) << "an unrepairable group is left alone";
                continue;
            }
            for (int i = 0; i < k; i++) {
                EXPECT_EQ(blocks[g].shards[i], data[g][i]) << "data shard " << i;
            }
            for (int j = k; j < k + m; j++) {
                EXPECT_EQ(blocks[g].shards[j], before[g][j]) << "parity shard " << j - k << " is not written";
            }
        }
    }
    reedSolomonRelease(code);
}

TEST_F(ReedSolomonTest, ReplacedParityRowsAreUsedForDecoding)
{
    // The hosts' fixed audio coefficients for 4 data and 2 parity shards.
    const uint8_t audioRows[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};
    std::mt19937 random(8);
    REED_SOLOMON_CODE* code = reedSolomonCreate(4, 2);
    // Offset 16 = 4 * 4 is the start of row 4, so the 8 bytes replace both parity rows. The test
    // encoder reads the same matrix, so decoding must use the rows as they are now.
    memcpy(code->matrix + 16, audioRows, sizeof(audioRows));
    std::vector<Shard> data = randomShards(4, 200, random);
    // Every pair of data shards; a == b covers a single loss.
    for (int a = 0; a < 4; a++) {
        for (int b = a; b < 4; b++) {
            Block block(code, data);
            block.lose(a, 0xEE);
            block.lose(b, 0xDD);
            ASSERT_EQ(reedSolomonReconstruct(code, block.pointers.data(), block.marks.data(), 6, 200), 0);
            EXPECT_EQ(block.shards[a], data[a]) << a << ", " << b;
            EXPECT_EQ(block.shards[b], data[b]) << a << ", " << b;
        }
    }
    reedSolomonRelease(code);
}

TEST_F(ReedSolomonTest, ParityRowsThatCannotSolveLeaveTheGroupUnrepaired)
{
    // Two equal parity rows cannot tell two lost shards apart.
    REED_SOLOMON_CODE* code = reedSolomonCreate(4, 2);
    // Bytes 16-23 are both parity rows, all set to 1.
    memset(code->matrix + 16, 1, 8);
    std::mt19937 random(9);
    std::vector<Shard> data = randomShards(4, 32, random);
    Block block(code, data);
    block.lose(0, 0x12);
    block.lose(3, 0x34);
    std::vector<Shard> before = block.shards;
    testing::internal::CaptureStderr();
    // Decoding fails, prints "singular matrix" and leaves every shard untouched.
    EXPECT_EQ(reedSolomonReconstruct(code, block.pointers.data(), block.marks.data(), 6, 32), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "singular matrix\n");
    EXPECT_EQ(block.shards, before);
    reedSolomonRelease(code);
}

}
