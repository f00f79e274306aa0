// Split-nibble kernel on 16-byte vectors (SSSE3 PSHUFB).
#include <immintrin.h>

#include "core/gfregion_simd.h"

namespace {

// No GF_SIMD_GROUP is defined before the include, so groups take the header's default of four
// outputs.
struct Ssse3Ops {
    typedef __m128i Vec;
    struct Prepared {
        __m128i low;
        __m128i high;
    };
    static constexpr int WIDTH = 16;
    // Each coefficient takes 32 bytes: 16 low-nibble products, then 16 high-nibble products.
    static constexpr int TABLE_BYTES = 32;

    static void makeTable(uint8_t c, uint8_t* out) { makeNibbleTable(c, out); }
    static Vec load(const uint8_t* p) { return _mm_loadu_si128((const __m128i*)p); }
    static void store(uint8_t* p, Vec v) { _mm_storeu_si128((__m128i*)p, v); }
    static Vec zero() { return _mm_setzero_si128(); }
    static Vec xorv(Vec a, Vec b) { return _mm_xor_si128(a, b); }
    static Prepared prepare(Vec x)
    {
        const __m128i mask = _mm_set1_epi8(0x0F);
        // SSE has no byte shift, so a 64-bit shift by 4 moves each high nibble down. The mask
        // drops the bits that spill in from the neighbouring byte.
        return {_mm_and_si128(x, mask), _mm_and_si128(_mm_srli_epi64(x, 4), mask)};
    }
    static Vec multiply(const Prepared& x, const uint8_t* table)
    {
        // The aligned load needs a 16-byte-aligned table. The callers' alignas(64) buffers,
        // stepped by 32 bytes, always provide one.
        __m128i low = _mm_load_si128((const __m128i*)table);
        __m128i high = _mm_load_si128((const __m128i*)(table + 16));
        // Each lane looks up its own nibble, so byte 0x35 becomes gfMul[c][5] ^ gfMulHigh[c][3].
        return _mm_xor_si128(_mm_shuffle_epi8(low, x.low), _mm_shuffle_epi8(high, x.high));
    }
};

}

void gfDotProductSsse3(int sourceCount, int outputCount, size_t length, const uint8_t* coefficients,
                       const uint8_t* const* sources, uint8_t* const* outputs)
{
    // Lengths under 16 bytes, or more than 255 sources, fall back to the scalar kernel inside
    // simdDotProduct.
    simdDotProduct<Ssse3Ops>(sourceCount, outputCount, length, coefficients, sources, outputs);
}

void gfMulAddSsse3(uint8_t c, const uint8_t* in, uint8_t* out, size_t length)
{
    simdMulAdd<Ssse3Ops>(c, in, out, length);
}
