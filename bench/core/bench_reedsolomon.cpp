// Reed-Solomon reconstruction throughput, in bytes rebuilt per second, for a
// few FEC block shapes with 1400-byte shards and as many lost data shards as
// the parity covers.
//
// "full" counts everything our rebuild does from the loss marks to the
// rebuilt data (it solves only the lost shards' block of the matrix); ISA-L
// has no rebuild of that kind, so it is reported on its own.
//
// "region" is the dot products with the coefficients ready, the same work
// for both libraries, and is compared only kernel against kernel of the same
// kind: table lookups without SIMD (ours "scalar", ISA-L's
// ec_encode_data_base), 128-bit byte shuffles (ours "ssse3", ISA-L's
// ec_encode_data_sse) and 256-bit ones (ours "avx2", ISA-L's
// ec_encode_data_avx2), each called by name so that the baseline's kernel is
// known. ISA-L's 512-bit shuffle kernel and our GFNI kernels (which the ISA-L
// release Debian ships does not have) are printed without a ratio. The
// header names the ISA-L the program runs with and the processor's flags.
#include "core/gfregion.h"
#include "core/reedsolomon.h"

#include <benchmark/benchmark.h>
#include <isa-l.h>
#include <isa-l/erasure_code.h>

#include <dlfcn.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

// The library exports its 512-bit kernel beside the others, but its header
// does not declare it.
extern "C" void ec_encode_data_avx512(int len, int k, int rows, unsigned char* tables, unsigned char** data,
                                      unsigned char** coding);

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

// One of ISA-L's region kernels, called by name.
typedef void (*IsalEncodeFn)(int len, int k, int rows, unsigned char* tables, unsigned char** data,
                             unsigned char** coding);

struct IsalKernel {
    const char* name;      // as ISA-L names it
    const char* ourKind;   // our kernel of the same kind, or null
    IsalEncodeFn encode;
    bool runs;             // this processor has what it needs
};

static void BM_RegionIsal(benchmark::State& state, Shape shape, IsalEncodeFn encode)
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
        encode(SHARD_SIZE, k, rows, tables.data(), (uint8_t**)work.sources.data(), work.outputs.data());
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

static std::string cpuFlags()
{
    std::string flags;
    __builtin_cpu_init();
#define KIVO_FLAG(name)                          \
    if (__builtin_cpu_supports(name)) {          \
        flags += flags.empty() ? name : " " name; \
    }
    KIVO_FLAG("ssse3")
    KIVO_FLAG("sse4.1")
    KIVO_FLAG("avx")
    KIVO_FLAG("avx2")
    KIVO_FLAG("avx512f")
    KIVO_FLAG("avx512bw")
    KIVO_FLAG("avx512vl")
    KIVO_FLAG("gfni")
#undef KIVO_FLAG
    return flags.empty() ? "none of the SIMD ones" : flags;
}

// The ISA-L library this process runs with, from the loader.
static std::string isalLibrary()
{
    Dl_info info = {};
    if (dladdr((void*)&ec_encode_data, &info) == 0 || info.dli_fname == nullptr) {
        return "(unknown file)";
    }
    char resolved[4096];
    return realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
}

}

int main(int argc, char** argv)
{
    reedSolomonInitTables();
    __builtin_cpu_init();
    const IsalKernel isalKernels[] = {
        {"ec_encode_data_base", "scalar", ec_encode_data_base, true},
        {"ec_encode_data_sse", "ssse3", ec_encode_data_sse,
         __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1")},
        {"ec_encode_data_avx2", "avx2", ec_encode_data_avx2, __builtin_cpu_supports("avx2") != 0},
        {"ec_encode_data_avx512", nullptr, ec_encode_data_avx512,
         __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl")},
    };
    for (Shape shape : shapes) {
        std::string name = shapeName(shape);
        benchmark::RegisterBenchmark(("full/" + name + "/ours").c_str(), BM_FullOurs, shape);
        for (int k = 0; k < gfKernelCount(); k++) {
            const GF_KERNEL* kernel = gfKernelAt(k);
            benchmark::RegisterBenchmark(("region/" + name + "/ours/" + kernel->name).c_str(), BM_RegionOurs, shape,
                                         kernel);
        }
        for (const IsalKernel& isal : isalKernels) {
            if (isal.runs) {
                benchmark::RegisterBenchmark(("region/" + name + "/isal/" + isal.name).c_str(), BM_RegionIsal,
                                             shape, isal.encode);
            }
        }
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto rate = [&](const std::string& name) {
        auto found = reporter.rates.find(name);
        return found == reporter.rates.end() ? -1.0 : found->second;
    };
    printf("\nISA-L: built against %d.%d.%d, running %s\n", ISAL_MAJOR_VERSION, ISAL_MINOR_VERSION,
           ISAL_PATCH_VERSION, isalLibrary().c_str());
    printf("processor flags: %s; our fastest kernel: %s\n", cpuFlags().c_str(), gfBestKernel()->name);
    double load[1] = {-1};
    getloadavg(load, 1);
    printf("load average %.2f; rates from CPU time (Google Benchmark's default)\n", load[0]);

    printf("\nFull rebuild, ours only (ISA-L has no rebuild that solves just the lost block), bytes rebuilt per "
           "second\n");
    for (Shape shape : shapes) {
        double ours = rate("full/" + shapeName(shape) + "/ours");
        if (ours >= 0) {
            printf("  %-7s %10.1f MB/s\n", shapeName(shape).c_str(), ours / 1e6);
        }
    }

    printf("\nRegion work with the coefficients ready, kernel against kernel of the same kind, MB/s\n");
    printf("%-7s %-14s %10s  %-22s %10s %8s\n", "shape", "ours", "MB/s", "ISA-L", "MB/s", "ratio");
    for (Shape shape : shapes) {
        const std::string prefix = "region/" + shapeName(shape) + "/";
        for (const IsalKernel& isal : isalKernels) {
            if (isal.ourKind == nullptr) {
                continue;
            }
            double ours = rate(prefix + "ours/" + isal.ourKind);
            double theirs = rate(prefix + "isal/" + isal.name);
            if (ours < 0 || theirs < 0) {
                continue;
            }
            printf("%-7s %-14s %10.1f  %-22s %10.1f %7.2fx\n", shapeName(shape).c_str(), isal.ourKind, ours / 1e6,
                   isal.name, theirs / 1e6, ours / theirs);
        }
    }
    printf("\nWithout a counterpart of the same kind (no ratio), MB/s\n");
    for (Shape shape : shapes) {
        const std::string prefix = "region/" + shapeName(shape) + "/";
        for (int k = 0; k < gfKernelCount(); k++) {
            const char* name = gfKernelAt(k)->name;
            if (strncmp(name, "gfni", 4) == 0 && rate(prefix + "ours/" + name) >= 0) {
                printf("%-7s ours %-23s %10.1f  (ISA-L %d.%d has no GFNI kernels)\n", shapeName(shape).c_str(),
                       name, rate(prefix + "ours/" + name) / 1e6, ISAL_MAJOR_VERSION, ISAL_MINOR_VERSION);
            }
        }
        for (const IsalKernel& isal : isalKernels) {
            if (isal.ourKind == nullptr && rate(prefix + "isal/" + isal.name) >= 0) {
                printf("%-7s ISA-L %-22s %10.1f  (we have no 512-bit shuffle kernel)\n", shapeName(shape).c_str(),
                       isal.name, rate(prefix + "isal/" + isal.name) / 1e6);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
