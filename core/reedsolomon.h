#pragma once

// Systematic Reed-Solomon erasure code over GF(2^8) (generator polynomial
// 0x11D) with a Cauchy encoding matrix, as the hosts use for the FEC blocks
// of video and audio. The client only rebuilds lost data shards; it never
// computes parity.

#include <stdint.h>

// Field tables shared by all codes; built by reedSolomonInitTables.
extern uint8_t gfExp[510];        // 2^i for i = 0..254, repeated once
extern int gfLog[256];            // log of x; the log of 0 holds 255
extern uint8_t gfInverse[256];    // inverse of x; 0 for 0
extern uint8_t gfMul[256][256];   // product table

typedef struct REED_SOLOMON_CODE {
    int dataShards;
    int parityShards;
    int totalShards;
    // totalShards rows of dataShards bytes: the identity on top, then parity
    // row j, column c = 1 / (j XOR (parityShards + c)). A caller may replace
    // the parity rows after creation; the identity rows stay as they are.
    uint8_t* matrix;
} REED_SOLOMON_CODE;

// Builds the field tables. Idempotent; call before any code is created.
void reedSolomonInitTables(void);

// A code for 1 or more data and parity shards, 255 shards at most; null
// (with a message on standard error) for other counts or when memory runs
// out.
REED_SOLOMON_CODE* reedSolomonCreate(int dataShards, int parityShards);

// Rebuilds the missing data shards of each group of totalShards shards:
// shards holds the data shards of every group, then the parity shards of
// every group (group g: data g*dataShards.., parity groups*dataShards +
// g*parityShards..; for one group data 0..k-1 then parity 0..m-1), marks one
// byte per shard (non-zero = missing), all shards shardSize bytes. Missing
// data shards are written into the buffers their pointers designate;
// missing parity shards are not rebuilt. 0 when every group was repaired or
// needed no repair; -1 when some group could not be (it is left untouched,
// the other groups are still repaired).
int reedSolomonReconstruct(REED_SOLOMON_CODE* code, uint8_t** shards, const uint8_t* marks, int shardCount,
                           int shardSize);

void reedSolomonRelease(REED_SOLOMON_CODE* code);
