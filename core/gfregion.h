#pragma once

// Dot products of byte regions over GF(2^8): every output byte is the field
// sum, over all sources, of a coefficient times the source byte at the same
// offset. This is the inner work of rebuilding lost shards; it has several
// implementations (table lookups, and SIMD ones chosen at run time for the
// processor) that give identical bytes.

#include <stddef.h>
#include <stdint.h>

// outputs[o][i] = sum over s of coefficients[o * sourceCount + s] * sources[s][i],
// for i < length. Outputs must not overlap the sources; their old contents
// are not read.
typedef void (*GfDotProductFn)(int sourceCount, int outputCount, size_t length, const uint8_t* coefficients,
                               const uint8_t* const* sources, uint8_t* const* outputs);

// out[i] ^= c * in[i], for i < length; `in` and `out` must not overlap.
typedef void (*GfMulAddFn)(uint8_t c, const uint8_t* in, uint8_t* out, size_t length);

typedef struct GF_KERNEL {
    const char* name;
    GfDotProductFn dotProduct;
    GfMulAddFn mulAdd;
} GF_KERNEL;

// Tables the SIMD kernels read, built with the field tables: products with
// the sixteen high nibbles (gfMulHigh[c][x] = c * (x << 4)) and the 8x8 bit
// matrix of multiplication by c in the layout of the GF2P8AFFINEQB
// instruction.
extern uint8_t gfMulHigh[256][16];
extern uint64_t gfAffine[256];

// The kernels this processor can run, from the plainest to the fastest.
int gfKernelCount(void);
const GF_KERNEL* gfKernelAt(int index);
// The fastest of them.
const GF_KERNEL* gfBestKernel(void);

// The table-lookup kernel every processor runs.
void gfDotProductScalar(int sourceCount, int outputCount, size_t length, const uint8_t* coefficients,
                        const uint8_t* const* sources, uint8_t* const* outputs);

void gfMulAddScalar(uint8_t c, const uint8_t* in, uint8_t* out, size_t length);

// Builds gfMulHigh and gfAffine from gfMul; called by reedSolomonInitTables.
void gfBuildKernelTables(void);
