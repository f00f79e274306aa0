#pragma once

// A plain GF(2^8) arithmetic with polynomial 0x11D, written bit by bit so
// that tests check the core's tables and kernels against something they do
// not share code with.

#include <stdint.h>

#include <random>
#include <vector>

inline uint8_t slowMul(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) {
            product ^= a;
        }
        bool carry = (a & 0x80) != 0;
        a = (uint8_t)(a << 1);
        if (carry) {
            a ^= 0x1D;
        }
        b >>= 1;
    }
    return product;
}

inline uint8_t slowInverse(uint8_t x)
{
    for (int y = 1; y < 256; y++) {
        if (slowMul(x, (uint8_t)y) == 1) {
            return (uint8_t)y;
        }
    }
    return 0;
}

using Shard = std::vector<uint8_t>;

inline std::vector<Shard> randomShards(int count, int size, std::mt19937& random)
{
    std::vector<Shard> shards(count, Shard(size));
    for (Shard& shard : shards) {
        for (uint8_t& b : shard) {
            b = (uint8_t)random();
        }
    }
    return shards;
}
