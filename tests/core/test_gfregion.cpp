/*
 * Checks each region-multiply kernel against slowMul, the byte-at-a-time product from the test
 * utilities. Kernels are reached only by index through gfKernelCount and gfKernelAt, so every test
 * loops over all of them and compares each to one reference result. dotProduct is expected to
 * overwrite its outputs with sums over sources, while mulAdd XORs a multiple of one region into an
 * output's existing bytes; the prefilled outputs tell the two apart.
 */
#include "core/gfregion.h"
#include "core/reedsolomon.h"

#include "gftestutil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class GfRegionTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests, so the tables exist before any kernel or slowMul call.
    static void SetUpTestSuite() { reedSolomonInitTables(); }
};

TEST_F(GfRegionTest, KernelListStartsWithTheScalarOneAndEndsWithTheBest)
{
    ASSERT_GE(gfKernelCount(), 1);
    EXPECT_STREQ(gfKernelAt(0)->name, "scalar");
    // Entry 0 must be the scalar kernel and the last entry the one gfBestKernel picks.
    EXPECT_EQ(gfBestKernel(), gfKernelAt(gfKernelCount() - 1));
    for (int k = 0; k < gfKernelCount(); k++) {
        std::cout << "kernel available: " << gfKernelAt(k)->name << "\n";
    }
}

// Every kernel multiplies every byte value by every coefficient correctly.
TEST_F(GfRegionTest, EveryKernelGetsEveryProductRight)
{
    // Each byte value appears once, so one call per coefficient yields all 256 of its products.
    Shard values(256);
    for (int x = 0; x < 256; x++) {
        values[x] = (uint8_t)x;
    }
    const uint8_t* sources[1] = {values.data()};
    for (int k = 0; k < gfKernelCount(); k++) {
        const GF_KERNEL* kernel = gfKernelAt(k);
        for (int c = 0; c < 256; c++) {
            uint8_t coefficient = (uint8_t)c;
            // The 0xA5 fill makes a kernel that adds into, or skips, old output bytes give wrong
            // products.
            Shard out(256, 0xA5);
            uint8_t* outputs[1] = {out.data()};
            kernel->dotProduct(1, 1, 256, &coefficient, sources, outputs);
            for (int x = 0; x < 256; x++) {
                ASSERT_EQ(out[x], slowMul((uint8_t)c, (uint8_t)x)) << kernel->name << ": " << c << " * " << x;
            }
        }
    }
}

// Sums over many sources and outputs, for lengths around every vector
// width, match the plain definition byte for byte.
TEST_F(GfRegionTest, EveryKernelComputesTheSameDotProducts)
{
    std::mt19937 random(11);
    const int shapes[][2] = {{1, 1}, {2, 3}, {5, 7}, {17, 9}, {100, 25}, {254, 1}, {128, 127}};
    // Lengths sit at 0 and just below, at and above 16, 32 and 64, plus odd sizes, so both the
    // wide loops and the leftover bytes run.
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 129, 1400, 1401};
    for (const auto& shape : shapes) {
        int sourceCount = shape[0], outputCount = shape[1];
        for (size_t length : lengths) {
            // Only 100 x 25 (2500) and 128 x 127 (16256) exceed 2000; of the lengths over 200,
            // 1400 and 1401, they skip just 1401.
            if (sourceCount * outputCount > 2000 && length > 200 && length != 1400) {
                continue;   // keep the large shapes to a few lengths
            }
            std::vector<Shard> sources = randomShards(sourceCount, (int)length, random);
            // One row per output: output o reads entries o * sourceCount through o * sourceCount +
            // sourceCount - 1.
            std::vector<uint8_t> coefficients(sourceCount * outputCount);
            for (size_t i = 0; i < coefficients.size(); i++) {
                // Include the special coefficients 0 and 1 regularly.
                coefficients[i] = i % 7 == 0 ? 0 : i % 7 == 1 ? 1 : (uint8_t)random();
            }
            // Adding in this field is XOR, so each expected byte is the XOR of that position's
            // products over all sources.
            std::vector<Shard> expected(outputCount, Shard(length, 0));
            for (int o = 0; o < outputCount; o++) {
                for (int s = 0; s < sourceCount; s++) {
                    for (size_t i = 0; i < length; i++) {
                        expected[o][i] ^= slowMul(coefficients[o * sourceCount + s], sources[s][i]);
                    }
                }
            }
            std::vector<const uint8_t*> sourcePointers;
            for (const Shard& s : sources) {
                sourcePointers.push_back(s.data());
            }
            for (int k = 0; k < gfKernelCount(); k++) {
                const GF_KERNEL* kernel = gfKernelAt(k);
                std::vector<Shard> outputs(outputCount, Shard(length, 0x5A));   // old contents are ignored
                std::vector<uint8_t*> outputPointers;
                for (Shard& o : outputs) {
                    outputPointers.push_back(o.data());
                }
                kernel->dotProduct(sourceCount, outputCount, length, coefficients.data(), sourcePointers.data(),
                                   outputPointers.data());
                ASSERT_EQ(outputs, expected) << kernel->name << ", " << sourceCount << " x " << outputCount
                                             << ", length " << length;
            }
        }
    }
}

TEST_F(GfRegionTest, EveryKernelAddsAMultipleOfARegion)
{
    std::mt19937 random(12);
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 33, 50, 63, 64, 65, 127, 130, 254};
    for (size_t length : lengths) {
        // The list is rebuilt for each length, so its last coefficient is a fresh random byte
        // every time.
        for (int c : {0, 1, 2, 0x8E, 0xFF, (int)(random() & 0xFF)}) {
            Shard in = randomShards(1, (int)length, random)[0];
            Shard start = randomShards(1, (int)length, random)[0];
            Shard expected = start;
            for (size_t i = 0; i < length; i++) {
                expected[i] ^= slowMul((uint8_t)c, in[i]);
            }
            for (int k = 0; k < gfKernelCount(); k++) {
                // Each kernel starts from its own copy of start, so one kernel's result never
                // feeds the next.
                Shard out = start;
                gfKernelAt(k)->mulAdd((uint8_t)c, in.data(), out.data(), length);
                ASSERT_EQ(out, expected) << gfKernelAt(k)->name << ", c " << c << ", length " << length;
            }
        }
    }
}

}
