// Split-nibble kernel on 32-byte vectors (AVX2 VPSHUFB).
#include <immintrin.h>

// Up to six outputs share one pass over the sources, each with its own accumulator. This must
// precede the include, or the header's default of four applies.
#define GF_SIMD_GROUP 6
#include "core/gfregion_simd.h"

namespace {

struct Avx2Ops {
    typedef __m256i Vec;
    struct Prepared {
        __m256i low;
        __m256i high;
    };
    static constexpr int WIDTH = 32;
    static constexpr int TABLE_BYTES = 32;

    // The 32 bytes are the low-nibble products, then the high-nibble products.
    static void makeTable(uint8_t c, uint8_t* out) { makeNibbleTable(c, out); }
    static Vec load(const uint8_t* p) { return _mm256_loadu_si256((const __m256i*)p); }
    static void store(uint8_t* p, Vec v) { _mm256_storeu_si256((__m256i*)p, v); }
    static Vec zero() { return _mm256_setzero_si256(); }
    static Vec xorv(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
    static Prepared prepare(Vec x)
    {
        const __m256i mask = _mm256_set1_epi8(0x0F);
        // AVX2 has no byte shift, so 64-bit lanes are shifted instead. This pulls the next byte's
        // low nibble into each byte's top bits, which the mask then clears.
        return {_mm256_and_si256(x, mask), _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)};
    }
    static Vec multiply(const Prepared& x, const uint8_t* table)
    {
        // VPSHUFB looks up within each 128-bit half on its own, so each 16-byte table is copied
        // into both halves. The aligned load needs 16-byte alignment, which the alignas(64) tables
        // and 32-byte steps keep.
        __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)table));
        __m256i high = _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)(table + 16)));
        // Byte 0x35 gives gfMul[c][5] ^ gfMulHigh[c][3], which equals c * 0x35.
        return _mm256_xor_si256(_mm256_shuffle_epi8(low, x.low), _mm256_shuffle_epi8(high, x.high));
    }
};

}

void gfDotProductAvx2(int sourceCount, int outputCount, size_t length, const uint8_t* coefficients,
                      const uint8_t* const* sources, uint8_t* const* outputs)
{
    simdDotProduct<Avx2Ops>(sourceCount, outputCount, length, coefficients, sources, outputs);
}

void gfMulAddAvx2(uint8_t c, const uint8_t* in, uint8_t* out, size_t length)
{
    simdMulAdd<Avx2Ops>(c, in, out, length);
}
