/*
 * Builds the tables the SIMD kernels read, provides the table-lookup dot product and multiply-add,
 * and picks at run time the kernels this processor can run. detectKernels appends kernels in a
 * fixed order from plainest to fastest, and a function-local static runs it once. gfKernelCount
 * and gfKernelAt walk that list, and gfBestKernel returns its last entry. Every kernel but the
 * scalar one reads gfMulHigh and gfAffine, so gfBuildKernelTables must run, after gfMul is filled,
 * before any of them is called.
 */
#include "core/gfregion.h"

#include "core/reedsolomon.h"

uint8_t gfMulHigh[256][16];
uint64_t gfAffine[256];

void gfBuildKernelTables(void)
{
    for (int c = 0; c < 256; c++) {
        for (int x = 0; x < 16; x++) {
            // Multiplication distributes over XOR, so c * y = gfMul[c][y & 15] ^ gfMulHigh[c][y >>
            // 4]; for y = 0x35 that is c * 0x05 ^ c * 0x30.
            gfMulHigh[c][x] = gfMul[c][x << 4];
        }
        // Byte 7 - i of the matrix selects the input bits that make output
        // bit i: input bit b contributes bit i of c * 2^b.
        uint64_t matrix = 0;
        for (int i = 0; i < 8; i++) {
            uint8_t row = 0;
            for (int b = 0; b < 8; b++) {
                // Multiplying by c is linear over GF(2), so c * x is the XOR of c * 2^b over the
                // set bits b of x, and output bit i is the parity of x & row. For c = 1 each row
                // is 1 << i, giving 0x0102040810204080.
                if ((gfMul[c][1 << b] >> i) & 1) {
                    row |= (uint8_t)(1 << b);
                }
            }
            matrix |= (uint64_t)row << (8 * (7 - i));
        }
        gfAffine[c] = matrix;
    }
}

void gfDotProductScalar(int sourceCount, int outputCount, size_t length, const uint8_t* coefficients,
                        const uint8_t* const* sources, uint8_t* const* outputs)
{
    for (int o = 0; o < outputCount; o++) {
        uint8_t* out = outputs[o];
        for (int s = 0; s < sourceCount; s++) {
            // Coefficients are row-major, one row of sourceCount per output: with four sources,
            // output 2 and source 3 read index 11.
            const uint8_t* row = gfMul[coefficients[o * sourceCount + s]];
            const uint8_t* in = sources[s];
            // The first source assigns instead of XORing, so the old output bytes are never read
            // and no clearing pass is needed.
            if (s == 0) {
                for (size_t i = 0; i < length; i++) {
                    out[i] = row[in[i]];
                }
            } else {
                for (size_t i = 0; i < length; i++) {
                    out[i] ^= row[in[i]];
                }
            }
        }
        // With no sources the loops above write nothing, so the output is cleared here: an empty
        // field sum is zero.
        if (sourceCount == 0) {
            for (size_t i = 0; i < length; i++) {
                out[i] = 0;
            }
        }
    }
}

// Unlike the dot product this reads and accumulates into out.
void gfMulAddScalar(uint8_t c, const uint8_t* in, uint8_t* out, size_t length)
{
    const uint8_t* row = gfMul[c];
    for (size_t i = 0; i < length; i++) {
        out[i] ^= row[in[i]];
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define GF_HAVE_X86_KERNELS 1
void gfDotProductSsse3(int, int, size_t, const uint8_t*, const uint8_t* const*, uint8_t* const*);
void gfMulAddSsse3(uint8_t, const uint8_t*, uint8_t*, size_t);
void gfDotProductAvx2(int, int, size_t, const uint8_t*, const uint8_t* const*, uint8_t* const*);
void gfMulAddAvx2(uint8_t, const uint8_t*, uint8_t*, size_t);
void gfDotProductGfni256(int, int, size_t, const uint8_t*, const uint8_t* const*, uint8_t* const*);
void gfMulAddGfni256(uint8_t, const uint8_t*, uint8_t*, size_t);
void gfDotProductGfni512(int, int, size_t, const uint8_t*, const uint8_t* const*, uint8_t* const*);
void gfMulAddGfni512(uint8_t, const uint8_t*, uint8_t*, size_t);
#endif

typedef struct GF_KERNEL_SET {
    int count;
    // One slot for each kernel detectKernels can add; count is how many are filled.
    GF_KERNEL kernels[5];
} GF_KERNEL_SET;

static GF_KERNEL_SET detectKernels(void)
{
    GF_KERNEL_SET set = {};
    set.kernels[set.count++] = {"scalar", gfDotProductScalar, gfMulAddScalar};
#ifdef GF_HAVE_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) {
        set.kernels[set.count++] = {"ssse3", gfDotProductSsse3, gfMulAddSsse3};
    }
    if (__builtin_cpu_supports("avx2")) {
        set.kernels[set.count++] = {"avx2", gfDotProductAvx2, gfMulAddAvx2};
        // The GFNI kernel on 32-byte vectors is offered only with AVX2, whose loads, stores and
        // XORs it also uses.
        if (__builtin_cpu_supports("gfni")) {
            set.kernels[set.count++] = {"gfni-avx2", gfDotProductGfni256, gfMulAddGfni256};
        }
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("gfni")) {
        // The append order keeps the list sorted, so the last entry is the fastest one available.
        set.kernels[set.count++] = {"gfni-avx512", gfDotProductGfni512, gfMulAddGfni512};
    }
#endif
    return set;
}

static const GF_KERNEL_SET& kernelSet(void)
{
    // Initialized once on first use, and thread-safe under C++11, so detection runs a single time.
    static const GF_KERNEL_SET set = detectKernels();
    return set;
}

int gfKernelCount(void)
{
    return kernelSet().count;
}

const GF_KERNEL* gfKernelAt(int index)
{
    // index must be below gfKernelCount(); it is not checked.
    return &kernelSet().kernels[index];
}

const GF_KERNEL* gfBestKernel(void)
{
    // The scalar kernel is always added, so count is at least 1 and this index is valid.
    return &kernelSet().kernels[kernelSet().count - 1];
}
