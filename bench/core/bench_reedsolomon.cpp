// Reed-Solomon reconstruction throughput, in bytes rebuilt per second, for a
// few FEC block shapes with 1400-byte shards and as many lost data shards as
// the parity covers, beside Intel ISA-L doing the same rebuild with the same
// Cauchy matrix. "full" counts everything from the loss marks to the rebuilt
// data (decoding matrix, its inverse, coefficient tables, region work);
// "region" only the dot products with the coefficients ready.
#include "core/gfregion.h"
#include "core/reedsolomon.h"

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

const int SHARD_SIZE = 1400;

struct Shape {
    int data;
    int parity;
};
const Shape shapes[] = {{4, 2}, {20, 6}, {100, 25}, {200, 55}};

// One FEC block: data and parity shards, a loss pattern, and the original
// data to check every rebuild against.
struct Block {
    REED_SOLOMON_CODE* code;
    std::vector<std::vector<uint8_t>> shards;
    std::vector<std::vector<uint8_t>> original;
    std::vector<uint8_t*> pointers;
    std::vector<uint8_t> marks;
    std::vector<int> lost;

    explicit Block(Shape shape)
    {
        reedSolomonInitTables();
        code = reedSolomonCreate(shape.data, shape.parity);
        int k = shape.data, m = shape.parity, n = k + m;
        std::mt19937 random(k * 1000 + m);
        shards.assign(n, std::vector<uint8_t>(SHARD_SIZE));
        for (int i = 0; i < k; i++) {
            for (uint8_t& b : shards[i]) {
                b = (uint8_t)random();
            }
        }
        for (auto& shard : shards) {
            pointers.push_back(shard.data());
        }
        // Parity by ISA-L from our matrix's parity rows.
        std::vector<uint8_t> tables(32 * k * m);
        ec_init_tables(k, m, code->matrix + k * k, tables.data());
        ec_encode_data(SHARD_SIZE, k, m, tables.data(), pointers.data(), pointers.data() + k);
        original = shards;

        std::vector<int> order(k);
        for (int i = 0; i < k; i++) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), random);
        lost.assign(order.begin(), order.begin() + std::min(k, m));
        std::sort(lost.begin(), lost.end());
        marks.assign(n, 0);
        for (int i : lost) {
            marks[i] = 1;
        }
    }
    ~Block() { reedSolomonRelease(code); }

    void clearLost()
    {
        for (int i : lost) {
            memset(shards[i].data(), 0, SHARD_SIZE);
        }
    }
    bool rebuiltExactly() const
    {
        for (int i : lost) {
            if (shards[i] != original[i]) {
                return false;
            }
        }
        return true;
    }
    int64_t bytesRebuilt() const { return (int64_t)lost.size() * SHARD_SIZE; }
};

// ISA-L's rebuild: the k x k decoding matrix of the first k surviving rows,
// its inverse, the rows of the lost shards, their tables, the region work.
static void isalRebuild(Block& block)
{
    const int k = block.code->dataShards, n = block.code->totalShards;
    uint8_t decoding[255 * 255], inverse[255 * 255], rows[255 * 255];
    uint8_t* sources[255];
    int used = 0;
    for (int i = 0; i < n && used < k; i++) {
        if (!block.marks[i]) {
            memcpy(decoding + used * k, block.code->matrix + i * k, k);
            sources[used++] = block.pointers[i];
        }
    }
    gf_invert_matrix(decoding, inverse, k);
    uint8_t* outputs[255];
    int lostCount = (int)block.lost.size();
    for (int e = 0; e < lostCount; e++) {
        memcpy(rows + e * k, inverse + block.lost[e] * k, k);
        outputs[e] = block.pointers[block.lost[e]];
    }
    static thread_local std::vector<uint8_t> tables;
    tables.resize(32 * k * lostCount);
    ec_init_tables(k, lostCount, rows, tables.data());
    ec_encode_data(SHARD_SIZE, k, lostCount, tables.data(), sources, outputs);
}

static void BM_FullOurs(benchmark::State& state, Shape shape)
{
    Block block(shape);
    for (auto _ : state) {
        reedSolomonReconstruct(block.code, block.pointers.data(), block.marks.data(), block.code->totalShards,
                               SHARD_SIZE);
        benchmark::ClobberMemory();
    }
    block.clearLost();
    reedSolomonReconstruct(block.code, block.pointers.data(), block.marks.data(), block.code->totalShards,
                           SHARD_SIZE);
    if (!block.rebuiltExactly()) {
        state.SkipWithError("rebuild differs from the original data");
    }
    state.SetBytesProcessed(state.iterations() * block.bytesRebuilt());
}

static void BM_FullIsal(benchmark::State& state, Shape shape)
{
    Block block(shape);
    for (auto _ : state) {
        isalRebuild(block);
        benchmark::ClobberMemory();
    }
    block.clearLost();
    isalRebuild(block);
    if (!block.rebuiltExactly()) {
        state.SkipWithError("rebuild differs from the original data");
    }
    state.SetBytesProcessed(state.iterations() * block.bytesRebuilt());
}

// Coefficients of the lost shards over the first k surviving shards, from
// ISA-L's inverse (so both region benchmarks use the same numbers).
struct RegionWork {
    std::vector<uint8_t> coefficients;
    std::vector<const uint8_t*> sources;
    std::vector<uint8_t*> outputs;

    explicit RegionWork(Block& block)
    {
        const int k = block.code->dataShards, n = block.code->totalShards;
        std::vector<uint8_t> decoding(k * k), inverse(k * k);
        for (int i = 0, used = 0; i < n && used < k; i++) {
            if (!block.marks[i]) {
                memcpy(decoding.data() + used * k, block.code->matrix + i * k, k);
                sources.push_back(block.pointers[i]);
                used++;
            }
        }
        gf_invert_matrix(decoding.data(), inverse.data(), k);
        for (int e : block.lost) {
            coefficients.insert(coefficients.end(), inverse.begin() + e * k, inverse.begin() + (e + 1) * k);
            outputs.push_back(block.pointers[e]);
        }
    }
};

static void BM_RegionOurs(benchmark::State& state, Shape shape, const GF_KERNEL* kernel)
{
    Block block(shape);
    RegionWork work(block);
    // The lost shards start out cleared, so the check after the loop shows
    // that the region work rebuilt them.
    block.clearLost();
    for (auto _ : state) {
        kernel->dotProduct((int)work.sources.size(), (int)work.outputs.size(), SHARD_SIZE,
                           work.coefficients.data(), work.sources.data(), work.outputs.data());
        benchmark::ClobberMemory();
    }
    if (!block.rebuiltExactly()) {
        state.SkipWithError("rebuild differs from the original data");
    }
    state.SetBytesProcessed(state.iterations() * block.bytesRebuilt());
}

static void BM_RegionIsal(benchmark::State& state, Shape shape)
{
    Block block(shape);
    RegionWork work(block);
    // The lost shards start out cleared, so the check after the loop shows
    // that the region work rebuilt them.
    block.clearLost();
    const int k = block.code->dataShards, rows = (int)work.outputs.size();
    std::vector<uint8_t> tables(32 * k * rows);
    ec_init_tables(k, rows, work.coefficients.data(), tables.data());
    for (auto _ : state) {
        ec_encode_data(SHARD_SIZE, k, rows, tables.data(), (uint8_t**)work.sources.data(), work.outputs.data());
        benchmark::ClobberMemory();
    }
    if (!block.rebuiltExactly()) {
        state.SkipWithError("rebuild differs from the original data");
    }
    state.SetBytesProcessed(state.iterations() * block.bytesRebuilt());
}

static std::string shapeName(Shape shape)
{
    return std::to_string(shape.data) + "+" + std::to_string(shape.parity);
}

// Keeps the console output and remembers each benchmark's bytes per second
// for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto counter = run.counters.find("bytes_per_second");
            if (counter != run.counters.end() && !run.error_occurred) {
                rates[run.benchmark_name()] = counter->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
};

}

int main(int argc, char** argv)
{
    reedSolomonInitTables();
    for (Shape shape : shapes) {
        std::string name = shapeName(shape);
        benchmark::RegisterBenchmark(("full/" + name + "/ours").c_str(), BM_FullOurs, shape);
        benchmark::RegisterBenchmark(("full/" + name + "/isal").c_str(), BM_FullIsal, shape);
        benchmark::RegisterBenchmark(("region/" + name + "/ours").c_str(), BM_RegionOurs, shape, gfBestKernel());
        benchmark::RegisterBenchmark(("region/" + name + "/isal").c_str(), BM_RegionIsal, shape);
    }
    // Each kernel of ours on one shape, to show what the SIMD work brings.
    for (int k = 0; k < gfKernelCount(); k++) {
        const GF_KERNEL* kernel = gfKernelAt(k);
        benchmark::RegisterBenchmark((std::string("kernel/20+6/") + kernel->name).c_str(), BM_RegionOurs,
                                     Shape{20, 6}, kernel);
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nReconstruction throughput, bytes rebuilt per second (kernel: %s)\n", gfBestKernel()->name);
    printf("%-8s %-7s %14s %14s %8s\n", "work", "shape", "ours MB/s", "ISA-L MB/s", "ratio");
    for (const char* work : {"full", "region"}) {
        for (Shape shape : shapes) {
            std::string prefix = std::string(work) + "/" + shapeName(shape) + "/";
            auto ours = reporter.rates.find(prefix + "ours");
            auto isal = reporter.rates.find(prefix + "isal");
            if (ours == reporter.rates.end() || isal == reporter.rates.end()) {
                continue;
            }
            printf("%-8s %-7s %14.1f %14.1f %7.2fx\n", work, shapeName(shape).c_str(), ours->second / 1e6,
                   isal->second / 1e6, ours->second / isal->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
