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

// Inverts an n x n matrix by Gauss-Jordan elimination. `rows` holds n rows
// of 2n bytes: the matrix on the left, the identity on the right; on
// success the right half holds the inverse. False when the matrix is
// singular.
static bool invertMatrix(uint8_t* rows, int n, const GF_KERNEL* kernel)
{
    const int width = 2 * n;
    for (int col = 0; col < n; col++) {
        int pivot = col;
        while (pivot < n && rows[pivot * width + col] == 0) {
            pivot++;
        }
        if (pivot == n) {
            fprintf(stderr, "singular matrix\n");
            return false;
        }
        uint8_t* pivotRow = rows + col * width;
        if (pivot != col) {
            uint8_t swap[256];
            memcpy(swap, pivotRow, width);
            memcpy(pivotRow, rows + pivot * width, width);
            memcpy(rows + pivot * width, swap, width);
        }
        const uint8_t* scale = gfMul[gfInverse[pivotRow[col]]];
        for (int c = 0; c < width; c++) {
            pivotRow[c] = scale[pivotRow[c]];
        }
        for (int r = 0; r < n; r++) {
            uint8_t factor = rows[r * width + col];
            if (r != col && factor != 0) {
                kernel->mulAdd(factor, pivotRow, rows + r * width, width);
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
//
// `data` and `marks` are the group's k data shards and their marks,
// `parityShards` and `parityMarks` its parity shards and theirs.
static int reconstructGroup(const REED_SOLOMON_CODE* code, uint8_t** data, const uint8_t* marks,
                            uint8_t** parityShards, const uint8_t* parityMarks, int shardSize)
{
    const GF_KERNEL* kernel = gfBestKernel();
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
        if (!parityMarks[j]) {
            parity[parityCount++] = j;
        }
    }
    if (parityCount < missingCount) {
        return -1;
    }

    // m is at most 127: it is at most both k and the parity count, whose sum
    // is at most 255.
    const int m = missingCount;
    const uint8_t* parityRows[128];
    for (int r = 0; r < m; r++) {
        parityRows[r] = code->matrix + (size_t)(k + parity[r]) * k;
    }

    uint8_t augmented[128 * 256];
    memset(augmented, 0, (size_t)m * 2 * m);
    for (int r = 0; r < m; r++) {
        for (int c = 0; c < m; c++) {
            augmented[r * 2 * m + c] = parityRows[r][missing[c]];
        }
        augmented[r * 2 * m + m + r] = 1;
    }
    if (!invertMatrix(augmented, m, kernel)) {
        return -1;
    }
    uint8_t blockInverse[128 * 128];
    for (int r = 0; r < m; r++) {
        memcpy(blockInverse + r * m, augmented + r * 2 * m + m, m);
    }

    // S^-1 * B over whole parity rows; the columns of present data shards
    // are the coefficients of those shards.
    uint8_t products[128 * 255];
    uint8_t* productRows[128];
    for (int e = 0; e < m; e++) {
        productRows[e] = products + e * k;
    }
    kernel->dotProduct(m, m, (size_t)k, blockInverse, parityRows, productRows);

    // Sources: the present data shards in ascending order, then the chosen
    // parity shards; one coefficient row per missing shard.
    const uint8_t* sources[256];
    int sourceCount = 0;
    for (int i = 0; i < k; i++) {
        if (!marks[i]) {
            sources[sourceCount++] = data[i];
        }
    }
    for (int r = 0; r < m; r++) {
        sources[sourceCount++] = parityShards[parity[r]];
    }

    uint8_t coefficients[128 * 255];
    for (int e = 0; e < m; e++) {
        uint8_t* out = coefficients + e * k;
        int s = 0;
        for (int i = 0; i < k; i++) {
            if (!marks[i]) {
                out[s++] = productRows[e][i];
            }
        }
        memcpy(out + s, blockInverse + e * m, m);
    }

    uint8_t* outputs[128];
    for (int e = 0; e < m; e++) {
        outputs[e] = data[missing[e]];
    }
    kernel->dotProduct(k, m, (size_t)shardSize, coefficients, sources, outputs);
    return 0;
}

int reedSolomonReconstruct(REED_SOLOMON_CODE* code, uint8_t** shards, const uint8_t* marks, int shardCount,
                           int shardSize)
{
    // The data shards of every group come first, then the parity shards of
    // every group.
    int result = 0;
    const int k = code->dataShards;
    const int m = code->parityShards;
    const int groups = shardCount / code->totalShards;
    const int parityStart = groups * k;
    for (int g = 0; g < groups; g++) {
        if (reconstructGroup(code, shards + g * k, marks + g * k, shards + parityStart + g * m,
                             marks + parityStart + g * m, shardSize) != 0) {
            result = -1;
        }
    }
    return result;
}
