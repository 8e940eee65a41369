// Cost of one exclusion test per file, the way a run pays it: the user list, the built-in
// masks, then the base list through the ini store; and a second run's work for one small
// unchanged file (the test, reading it, its digest) with many masks and with none.
//   exclusions_bench [--benchmark_filter=...]

#include "app/ThreadsafeInifile.h"
#include "common/AtomicFile.h"
#include "exclusions/Exclusions.h"
#include "hashes/HashStore.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string kPath
    = "/home/user/.steam/steam/steamapps/common/Skyrim/Data/textures/armor/daedric/daedriccuirass_n.dds";

void BM_MatchOneMask(benchmark::State& state)
{
    const qrvl::FileMask mask("*\\architecture\\whiterun\\wreffects\\*");
    for (auto _ : state)
        benchmark::DoNotOptimize(mask.matches(kPath));
}
BENCHMARK(BM_MatchOneMask);

// The rules with state.range(0) user masks and state.range(1) base-list keys, none of
// which match; the base list lives in `dir`.
struct Rules {
    std::filesystem::path dir;
    qrvl::ExclusionRules rules;

    explicit Rules(const benchmark::State& state)
        : dir(std::filesystem::temp_directory_path() / ("qrvl-exclbench-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(dir);
        std::string base = "3\r\n[DDS]\r\n";
        for (int k = 1; k <= state.range(1); ++k)
            base += "exclude" + std::to_string(k) + "=*\\basefolder" + std::to_string(k) + "\\*\r\n";
        qrvl::writeFileAtomically(dir / "exclusions_base.txt", std::string_view(base));
        std::vector<std::string> user;
        for (int k = 0; k < state.range(0); ++k)
            user.push_back("*\\userfolder" + std::to_string(k) + "\\*.dds");
        rules.userTextures().replace(user);
        rules.useBaseListStore(
            std::make_shared<qrvl::TThreadsafeInifile>((dir / "exclusions_base.txt").string(), qrvl::itInifile));
    }
    ~Rules()
    {
        rules.useBaseListStore(nullptr);
        std::filesystem::remove_all(dir);
    }
};

void BM_IsTextureExcluded(benchmark::State& state)
{
    Rules r(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(r.rules.isTextureExcluded(kPath));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsTextureExcluded)
    ->Args({0, 0})
    ->Args({20, 50})
    ->Args({100, 300})
    ->Args({1000, 1000})
    ->Args({10000, 0})
    ->Args({0, 10000});

// What a second run does for one unchanged 4 KiB texture besides the hash look-up: the
// exclusion test, reading the file, its digest. Compare 10,000 masks with none.
void BM_SecondRunFile(benchmark::State& state)
{
    Rules r(state);
    const auto file = r.dir / "textures" / "armor" / "daedric" / "daedriccuirass_n.dds";
    std::filesystem::create_directories(file.parent_path());
    qrvl::writeFileAtomically(file, std::string_view(std::string(4096, 'x')));
    std::string content;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.rules.isTextureExcluded(file.string()));
        qrvl::readWholeFile(file, content);
        benchmark::DoNotOptimize(qrvl::StreamMD5Hex(content));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecondRunFile)->Args({0, 0})->Args({10000, 0})->Args({0, 10000})->Args({10000, 10000});

} // namespace

BENCHMARK_MAIN();
