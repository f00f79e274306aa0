// Kernel on the GF2P8AFFINEQB instruction with 64-byte vectors (AVX-512 and
// GFNI): one instruction multiplies every byte of a vector by a constant,
// given as an 8x8 bit matrix.
#include <immintrin.h>

// Eight outputs per pass is the largest group the switch in simdDotProduct dispatches, so this
// must not exceed 8 and must precede the include.
#define GF_SIMD_GROUP 8
#include "core/gfregion_simd.h"

namespace {

static inline uint64_t loadMatrix(const uint8_t* table)
{
    uint64_t matrix;
    // memcpy reads a matrix at any byte offset of the tables without an alignment or aliasing
    // problem.
    memcpy(&matrix, table, sizeof(matrix));
    return matrix;
}

struct Gfni512Ops {
    typedef __m512i Vec;
    typedef __m512i Prepared;
    // With 64-byte vectors, any dot product shorter than 64 bytes goes to the scalar kernel.
    // simdMulAdd finishes its tail in 16-byte steps, then byte by byte.
    static constexpr int WIDTH = 64;
    static constexpr int TABLE_BYTES = 8;

    static void makeTable(uint8_t c, uint8_t* out) { memcpy(out, &gfAffine[c], 8); }
    static Vec load(const uint8_t* p) { return _mm512_loadu_si512((const void*)p); }
    static void store(uint8_t* p, Vec v) { _mm512_storeu_si512((void*)p, v); }
    static Vec zero() { return _mm512_setzero_si512(); }
    static Vec xorv(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
    // The affine instruction reads raw bytes, so preparing a vector changes nothing.
    static Prepared prepare(Vec x) { return x; }
    static Vec multiply(const Prepared& x, const uint8_t* table)
    {
        // Broadcasting the matrix to all eight lanes multiplies each of the 64 bytes by c. The
        // immediate 0 adds no constant.
        return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64((long long)loadMatrix(table)), 0);
    }
};

}


void gfDotProductGfni512(int sourceCount, int outputCount, size_t length, const uint8_t* coefficients,
                         const uint8_t* const* sources, uint8_t* const* outputs)
{
    simdDotProduct<Gfni512Ops>(sourceCount, outputCount, length, coefficients, sources, outputs);
}

void gfMulAddGfni512(uint8_t c, const uint8_t* in, uint8_t* out, size_t length)
{
    simdMulAdd<Gfni512Ops>(c, in, out, length);
}
