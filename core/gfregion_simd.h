#pragma once

// The shape every SIMD kernel shares, written once over a small set of
// vector operations. Each kernel's file defines its operations and includes
// this header; the file is compiled for its instruction set, so this code
// must be included only in those files, inside an anonymous namespace.
//
// Ops provides: Vec, Prepared, WIDTH (bytes per vector), TABLE_BYTES (bytes
// of one coefficient's table), makeTable(c, out), load, store, zero, xorv,
// prepare(Vec) and multiply(Prepared, table).

#include "core/gfregion.h"
#include "core/reedsolomon.h"

#include <immintrin.h>
#include <string.h>

// The largest group of outputs computed in one pass over the sources.
#ifndef GF_SIMD_GROUP
#define GF_SIMD_GROUP 4
#endif

template <typename Ops, int G>
static void dotGroup(int sourceCount, size_t length, const uint8_t* tables, const uint8_t* const* sources,
                     uint8_t* const* outputs)
{
    // length >= WIDTH: the last vector overlaps the one before instead of
    // running past the end (the outputs are written, not accumulated, so a
    // byte written twice gets the same value twice).
    size_t position = 0;
    for (;;) {
        if (position + Ops::WIDTH > length) {
            position = length - Ops::WIDTH;
        }
        typename Ops::Vec accumulators[G];
        for (int j = 0; j < G; j++) {
            accumulators[j] = Ops::zero();
        }
        const uint8_t* table = tables;
        for (int s = 0; s < sourceCount; s++) {
            typename Ops::Prepared x = Ops::prepare(Ops::load(sources[s] + position));
            for (int j = 0; j < G; j++) {
                accumulators[j] = Ops::xorv(accumulators[j], Ops::multiply(x, table));
                table += Ops::TABLE_BYTES;
            }
        }
        for (int j = 0; j < G; j++) {
            Ops::store(outputs[j] + position, accumulators[j]);
        }
        position += Ops::WIDTH;
        if (position >= length) {
            return;
        }
    }
}

template <typename Ops>
static void simdDotProduct(int sourceCount, int outputCount, size_t length, const uint8_t* coefficients,
                           const uint8_t* const* sources, uint8_t* const* outputs)
{
    if (length < (size_t)Ops::WIDTH || sourceCount > 255) {
        gfDotProductScalar(sourceCount, outputCount, length, coefficients, sources, outputs);
        return;
    }

    // Tables of one group, source by source, in the order the loop reads them.
    alignas(64) uint8_t tables[255 * GF_SIMD_GROUP * Ops::TABLE_BYTES];
    for (int first = 0; first < outputCount; first += GF_SIMD_GROUP) {
        int group = outputCount - first < GF_SIMD_GROUP ? outputCount - first : GF_SIMD_GROUP;
        uint8_t* table = tables;
        for (int s = 0; s < sourceCount; s++) {
            for (int j = 0; j < group; j++) {
                Ops::makeTable(coefficients[(first + j) * sourceCount + s], table);
                table += Ops::TABLE_BYTES;
            }
        }
        uint8_t* const* groupOutputs = outputs + first;
        switch (group) {
#define GF_SIMD_CASE(n)                                                                            \
    case n:                                                                                        \
        if constexpr (n <= GF_SIMD_GROUP) {                                                        \
            dotGroup<Ops, n>(sourceCount, length, tables, sources, groupOutputs);                  \
        }                                                                                          \
        break;
            GF_SIMD_CASE(1)
            GF_SIMD_CASE(2)
            GF_SIMD_CASE(3)
            GF_SIMD_CASE(4)
            GF_SIMD_CASE(5)
            GF_SIMD_CASE(6)
            GF_SIMD_CASE(7)
            GF_SIMD_CASE(8)
#undef GF_SIMD_CASE
        default:
            break;
        }
    }
}

template <typename Ops>
static void simdMulAdd(uint8_t c, const uint8_t* in, uint8_t* out, size_t length)
{
    alignas(64) uint8_t table[Ops::TABLE_BYTES];
    Ops::makeTable(c, table);
    size_t position = 0;
    for (; position + Ops::WIDTH <= length; position += Ops::WIDTH) {
        typename Ops::Vec product = Ops::multiply(Ops::prepare(Ops::load(in + position)), table);
        Ops::store(out + position, Ops::xorv(Ops::load(out + position), product));
    }
    // What is left, 16 bytes at a time with the split-nibble tables (every
    // instruction set here includes SSSE3), then byte by byte.
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i low = _mm_loadu_si128((const __m128i*)gfMul[c]);
    const __m128i high = _mm_loadu_si128((const __m128i*)gfMulHigh[c]);
    for (; position + 16 <= length; position += 16) {
        __m128i x = _mm_loadu_si128((const __m128i*)(in + position));
        __m128i product = _mm_xor_si128(_mm_shuffle_epi8(low, _mm_and_si128(x, mask)),
                                        _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi64(x, 4), mask)));
        __m128i* target = (__m128i*)(out + position);
        _mm_storeu_si128(target, _mm_xor_si128(_mm_loadu_si128(target), product));
    }
    gfMulAddScalar(c, in + position, out + position, length - position);
}

// The split-nibble multiplication shared by the PSHUFB kernels: a table is
// the sixteen products with the low nibbles, then the sixteen with the high
// nibbles.
static inline void makeNibbleTable(uint8_t c, uint8_t* out)
{
    memcpy(out, gfMul[c], 16);
    memcpy(out + 16, gfMulHigh[c], 16);
}
