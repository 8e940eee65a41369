// Cost of one exclusion test per file, the way a run pays it: the user list tried line by
// line, the built-in masks, then the base list read key by key through the ini store.
//   exclusions_bench [--benchmark_filter=...]

#include "app/ThreadsafeInifile.h"
#include "common/AtomicFile.h"
#include "exclusions/Exclusions.h"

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

// state.range(0) user masks, state.range(1) base-list keys, none of which match.
void BM_IsTextureExcluded(benchmark::State& state)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qrvl-exclbench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string base = "3\r\n[DDS]\r\n";
    for (int k = 1; k <= state.range(1); ++k)
        base += "exclude" + std::to_string(k) + "=*\\basefolder" + std::to_string(k) + "\\*\r\n";
    qrvl::writeFileAtomically(dir / "exclusions_base.txt", std::string_view(base));

    qrvl::ExclusionRules rules;
    std::vector<std::string> user;
    for (int k = 0; k < state.range(0); ++k)
        user.push_back("*\\userfolder" + std::to_string(k) + "\\*.dds");
    rules.userTextures().replace(user);
    rules.useBaseListStore(
        std::make_shared<qrvl::TThreadsafeInifile>((dir / "exclusions_base.txt").string(), qrvl::itInifile));

    for (auto _ : state)
        benchmark::DoNotOptimize(rules.isTextureExcluded(kPath));
    state.SetItemsProcessed(state.iterations());
    rules.useBaseListStore(nullptr);
    fs::remove_all(dir);
}
BENCHMARK(BM_IsTextureExcluded)->Args({0, 0})->Args({20, 50})->Args({100, 300})->Args({1000, 1000});

} // namespace

BENCHMARK_MAIN();
