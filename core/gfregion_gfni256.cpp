// Kernel on the GF2P8AFFINEQB instruction with 32-byte vectors (AVX2 and
// GFNI, for processors without AVX-512).
#include <immintrin.h>

// Up to six outputs are computed per pass over the sources; this has to come before the include.
#define GF_SIMD_GROUP 6
#include "core/gfregion_simd.h"

namespace {

static inline uint64_t loadMatrix(const uint8_t* table)
{
    uint64_t matrix;
    // The matrices sit 8 bytes apart in a byte buffer, so memcpy reads one without depending on
    // alignment or aliasing.
    memcpy(&matrix, table, sizeof(matrix));
    return matrix;
}

struct Gfni256Ops {
    typedef __m256i Vec;
    typedef __m256i Prepared;
    static constexpr int WIDTH = 32;
    // One coefficient's table is its 64-bit bit matrix copied from gfAffine.
    static constexpr int TABLE_BYTES = 8;

    static void makeTable(uint8_t c, uint8_t* out) { memcpy(out, &gfAffine[c], 8); }
    static Vec load(const uint8_t* p) { return _mm256_loadu_si256((const __m256i*)p); }
    static void store(uint8_t* p, Vec v) { _mm256_storeu_si256((__m256i*)p, v); }
    static Vec zero() { return _mm256_setzero_si256(); }
    static Vec xorv(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
    // The affine instruction takes the source bytes unchanged, so no nibble split is needed.
    static Prepared prepare(Vec x) { return x; }
    static Vec multiply(const Prepared& x, const uint8_t* table)
    {
        // The matrix is broadcast to every 64-bit lane, so each byte is multiplied by c. The
        // trailing 0 is the constant XORed into each result, which leaves the plain product.
        return _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x((long long)loadMatrix(table)), 0);
    }
};

}

void gfDotProductGfni256(int sourceCount, int outputCount, size_t length, const uint8_t* coefficients,
                         const uint8_t* const* sources, uint8_t* const* outputs)
{
    simdDotProduct<Gfni256Ops>(sourceCount, outputCount, length, coefficients, sources, outputs);
}

void gfMulAddGfni256(uint8_t c, const uint8_t* in, uint8_t* out, size_t length)
{
    simdMulAdd<Gfni256Ops>(c, in, out, length);
}
