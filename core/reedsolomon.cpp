#include "core/reedsolomon.h"

#include "core/gfregion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

uint8_t gfExp[510];
int gfLog[256];
uint8_t gfInverse[256];
uint8_t gfMul[256][256];

static void buildTables(void)
{
    // Powers of the generator 2 modulo x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
    for (int i = 0; i < 8; i++) {
        gfExp[i] = (uint8_t)(1 << i);
        gfLog[gfExp[i]] = i;
    }
    gfExp[8] = 0x1D;
    gfLog[gfExp[8]] = 8;
    for (int i = 9; i < 255; i++) {
        uint8_t previous = gfExp[i - 1];
        gfExp[i] = (uint8_t)((previous << 1) ^ (previous >= 0x80 ? 0x1D : 0));
        gfLog[gfExp[i]] = i;
    }
    gfLog[0] = 255;
    for (int i = 0; i < 255; i++) {
        gfExp[i + 255] = gfExp[i];
    }

    gfInverse[0] = 0;
    gfInverse[1] = 1;
    for (int x = 2; x < 256; x++) {
        gfInverse[x] = gfExp[255 - gfLog[x]];
    }
    for (int a = 0; a < 256; a++) {
        for (int b = 0; b < 256; b++) {
            gfMul[a][b] = (a == 0 || b == 0) ? 0 : gfExp[(gfLog[a] + gfLog[b]) % 255];
        }
    }
    gfBuildKernelTables();
}

void reedSolomonInitTables(void)
{
    static const bool built = (buildTables(), true);
    (void)built;
}

REED_SOLOMON_CODE* reedSolomonCreate(int dataShards, int parityShards)
{
    if (dataShards < 1 || parityShards < 1 || dataShards + parityShards > 255) {
        fprintf(stderr, "err=%d\n", 1);
        return nullptr;
    }
    REED_SOLOMON_CODE* code = (REED_SOLOMON_CODE*)calloc(1, sizeof(*code));
    if (code == nullptr) {
        fprintf(stderr, "err=%d\n", 2);
        return nullptr;
    }
    code->dataShards = dataShards;
    code->parityShards = parityShards;
    code->totalShards = dataShards + parityShards;
    code->matrix = (uint8_t*)malloc((size_t)code->totalShards * (size_t)dataShards);
    if (code->matrix == nullptr) {
        fprintf(stderr, "err=%d\n", 3);
        free(code);
        return nullptr;
    }

    uint8_t* matrix = code->matrix;
    memset(matrix, 0, (size_t)dataShards * (size_t)dataShards);
    for (int i = 0; i < dataShards; i++) {
        matrix[i * dataShards + i] = 1;
    }
    for (int j = 0; j < parityShards; j++) {
        uint8_t* row = matrix + (size_t)(dataShards + j) * dataShards;
        for (int c = 0; c < dataShards; c++) {
            row[c] = gfInverse[j ^ (parityShards + c)];
        }
    }
    return code;
}

void reedSolomonRelease(REED_SOLOMON_CODE* code)
{
    if (code == nullptr) {
        return;
    }
    free(code->matrix);
    free(code);
}

// Inverts the n x n matrix `a` (destroyed) into `inverse` by Gauss-Jordan
// elimination. False when the matrix is singular.
static bool invertMatrix(uint8_t* a, uint8_t* inverse, int n)
{
    memset(inverse, 0, (size_t)n * n);
    for (int i = 0; i < n; i++) {
        inverse[i * n + i] = 1;
    }
    for (int col = 0; col < n; col++) {
        int pivot = col;
        while (pivot < n && a[pivot * n + col] == 0) {
            pivot++;
        }
        if (pivot == n) {
            fprintf(stderr, "singular matrix\n");
            return false;
        }
        if (pivot != col) {
            for (int c = 0; c < n; c++) {
                uint8_t t = a[col * n + c];
                a[col * n + c] = a[pivot * n + c];
                a[pivot * n + c] = t;
                t = inverse[col * n + c];
                inverse[col * n + c] = inverse[pivot * n + c];
                inverse[pivot * n + c] = t;
            }
        }
        const uint8_t* scale = gfMul[gfInverse[a[col * n + col]]];
        for (int c = 0; c < n; c++) {
            a[col * n + c] = scale[a[col * n + c]];
            inverse[col * n + c] = scale[inverse[col * n + c]];
        }
        for (int r = 0; r < n; r++) {
            uint8_t factor = a[r * n + col];
            if (r == col || factor == 0) {
                continue;
            }
            const uint8_t* times = gfMul[factor];
            for (int c = 0; c < n; c++) {
                a[r * n + c] ^= times[a[col * n + c]];
                inverse[r * n + c] ^= times[inverse[col * n + c]];
            }
        }
    }
    return true;
}

// Rebuilds the missing data shards of one group; -1 when too few parity
// shards are present or the parity rows cannot solve for the missing ones.
//
// With the identity on top of the encoding matrix, the rows of the decoding
// matrix's inverse that give the missing shards follow from the m x m block
// of the chosen parity rows at the missing columns alone: with S that block
// and B the same parity rows at the present columns, the missing data is
// S^-1 * parity + S^-1 * B * present data. These are exactly the rows of the
// full inverse, so the result is the same byte for byte, at a fraction of the
// work of inverting the whole k x k matrix.
static int reconstructGroup(const REED_SOLOMON_CODE* code, uint8_t** shards, const uint8_t* marks,
                            int shardSize)
{
    const int k = code->dataShards;
    int missing[256];
    int missingCount = 0;
    for (int i = 0; i < k; i++) {
        if (marks[i]) {
            missing[missingCount++] = i;
        }
    }
    if (missingCount == 0) {
        return 0;
    }

    int parity[256];
    int parityCount = 0;
    for (int j = 0; j < code->parityShards && parityCount < missingCount; j++) {
        if (!marks[k + j]) {
            parity[parityCount++] = j;
        }
    }
    if (parityCount < missingCount) {
        return -1;
    }

    const int m = missingCount;
    uint8_t block[128 * 128];
    uint8_t blockInverse[128 * 128];
    for (int r = 0; r < m; r++) {
        const uint8_t* row = code->matrix + (size_t)(k + parity[r]) * k;
        for (int c = 0; c < m; c++) {
            block[r * m + c] = row[missing[c]];
        }
    }
    if (!invertMatrix(block, blockInverse, m)) {
        return -1;
    }

    // Sources: the present data shards in ascending order, then the chosen
    // parity shards; one coefficient row per missing shard.
    const uint8_t* sources[256];
    int sourceCount = 0;
    for (int i = 0; i < k; i++) {
        if (!marks[i]) {
            sources[sourceCount++] = shards[i];
        }
    }
    for (int r = 0; r < m; r++) {
        sources[sourceCount++] = shards[k + parity[r]];
    }

    uint8_t coefficients[128 * 255];
    for (int e = 0; e < m; e++) {
        uint8_t* out = coefficients + e * k;
        const uint8_t* inverseRow = blockInverse + e * m;
        int s = 0;
        for (int i = 0; i < k; i++) {
            if (marks[i]) {
                continue;
            }
            uint8_t sum = 0;
            for (int r = 0; r < m; r++) {
                sum ^= gfMul[inverseRow[r]][code->matrix[(size_t)(k + parity[r]) * k + i]];
            }
            out[s++] = sum;
        }
        for (int r = 0; r < m; r++) {
            out[s++] = inverseRow[r];
        }
    }

    uint8_t* outputs[128];
    for (int e = 0; e < m; e++) {
        outputs[e] = shards[missing[e]];
    }
    gfBestKernel()->dotProduct(k, m, (size_t)shardSize, coefficients, sources, outputs);
    return 0;
}

int reedSolomonReconstruct(REED_SOLOMON_CODE* code, uint8_t** shards, const uint8_t* marks, int shardCount,
                           int shardSize)
{
    int result = 0;
    int groups = shardCount / code->totalShards;
    for (int g = 0; g < groups; g++) {
        int first = g * code->totalShards;
        if (reconstructGroup(code, shards + first, marks + first, shardSize) != 0) {
            result = -1;
        }
    }
    return result;
}
