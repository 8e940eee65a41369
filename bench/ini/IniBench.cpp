// Reads and writes per second of the ini file engine at 2,000 and 200,000 keys in one
// section, the shape of a large hash store. Usage: ini_bench [folder] (default: $TMPDIR).
// The cost of one operation should not depend on the number of keys.
#include "app/IniFile.h"
#include "app/ThreadsafeInifile.h"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The running number makes each key distinct, while the folder repeats every 97: 100 gives set3
// and file100. The prefix also keeps these keys apart from the "meshes" names used for misses and
// appends.
std::string keyOf(int i)
{
    return "textures\\armor\\set" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dds";
}

// Writes 16 hex digits from v, lowest digit first, then steps v once and writes 16 more. Small
// inputs therefore differ at the front: 10 starts with A followed by zeros.
std::string digestOf(std::uint64_t v)
{
    static const char* hex = "0123456789ABCDEF";
    std::string s(32, '0');
    for (int i = 0; i < 32; ++i) {
        s[static_cast<std::size_t>(i)] = hex[(v >> ((i % 16) * 4)) & 0xF];
        if (i == 15)
            v = v * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    return s;
}

// The stream closes on return, so the whole file is flushed before run() opens it.
void makeStore(const std::filesystem::path& path, int keys)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "[MD5]\n";
    for (int i = 0; i < keys; ++i)
        out << keyOf(i) << '=' << digestOf(static_cast<std::uint64_t>(i)) << '\n';
}

// Times the whole loop with one pair of clock reads, so the clock's own cost is spread over all
// the operations.
template <typename F>
double perSecond(int ops, F&& f)
{
    const auto start = Clock::now();
    for (int i = 0; i < ops; ++i)
        f(i);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return ops / secs;
}

// The phases share one file and build on each other: the appends enlarge the section that the
// locked store and the deletions then open. Reordering them changes what the later figures
// measure.
void run(const std::filesystem::path& folder, int keys, bool sync)
{
    const auto path = folder / ("hashes-" + std::to_string(keys) + ".ini");
    makeStore(path, keys);
    qrvl::IniFile ini(path, sync);
    // The fixed seed gives each run with the same key count the same sequence of picks.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, keys - 1);

    const auto t0 = Clock::now();
    ini.ReadString("MD5", keyOf(0), "NOHASH"); // parses and indexes the file once
    const double parseMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    const int reads = 200000;
    // Counts found keys and correctly missed ones, so the figure printed in brackets should be
    // 400000. It also keeps the look-up results in use.
    std::size_t hits = 0;
    const double readRate =
        perSecond(reads, [&](int) { hits += ini.ReadString("MD5", keyOf(pick(rng)), "NOHASH") != "NOHASH"; });
    const double missRate =
        perSecond(reads, [&](int i) { hits += ini.ReadString("MD5", "meshes\\x" + std::to_string(i), "NOHASH") == "NOHASH"; });

    // The rate divides by the count, so the flushed runs can use fewer writes and still be
    // compared.
    const int writes = sync ? 2000 : 50000;
    const double overwriteRate =
        perSecond(writes, [&](int i) { ini.WriteString("MD5", keyOf(pick(rng)), digestOf(static_cast<std::uint64_t>(i) + 99)); });
    // None of these names exists yet, so each write adds a key: 2000 keys become 4000 when flushed
    // and 52000 when not.
    const double appendRate = perSecond(writes, [&](int i) {
        ini.WriteString("MD5", "meshes\\new\\" + std::to_string(i) + ".nif", digestOf(static_cast<std::uint64_t>(i)));
    });

    // The locked store as the workers use it: look up, then record, from 1 and 8 threads.
    auto storeRate = [&](int threads) {
        qrvl::TThreadsafeInifile store(path.string(), qrvl::itInifile);
        // Reads once before the clock starts, so that first-use work stays out of the rate.
        store.ReadString("MD5", keyOf(0), "NOHASH");
        const int perThread = sync ? 300 : 100;
        const auto start = Clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                // Each thread owns its generator, seeded by its number, so picking keys needs no
                // locking.
                std::mt19937 r(static_cast<unsigned>(t));
                std::uniform_int_distribution<int> p(0, keys - 1);
                for (int i = 0; i < perThread; ++i) {
                    const std::string k = keyOf(p(r));
                    // The look-up and the write are two calls, so another thread may change the
                    // key between them; here any stored digest will do.
                    if (store.ReadString("MD5", k, "NOHASH") != "NOHASH")
                        store.WriteString("MD5", k, digestOf(static_cast<std::uint64_t>(i) + 5));
                }
            });
        // The threads hold references to the store and to perThread, so they must finish before
        // this scope ends and before the elapsed time is taken.
        for (auto& th : pool)
            th.join();
        // One unit is a look-up plus its write: 8 threads of 300 make 2400 units.
        return threads * perThread / std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double store1 = sync ? storeRate(1) : 0;
    const double store8 = sync ? storeRate(8) : 0;

    // Clearing hashes key by key, as the log menu does.
    qrvl::TThreadsafeInifile clearing(path.string(), qrvl::itInifile);
    // Deletes the first 20000 keys at most, which empties the small store of its original keys but
    // removes only a tenth of the large one's.
    const double deleteRate = perSecond(std::min(keys, 20000), [&](int i) { clearing.DeleteKey("MD5", keyOf(i)); });

    std::printf("%8d keys  %-9s  parse %8.1f ms  read %10.0f/s  miss %10.0f/s  overwrite %9.0f/s  append %9.0f/s"
                "  store 1 thread %6.0f/s  8 threads %6.0f/s  delete %7.0f/s  (%zu)\n",
                keys, sync ? "flushed" : "unflushed", parseMs, readRate, missRate, overwriteRate, appendRate, store1, store8, deleteRate,
                hits);
    std::filesystem::remove(path);
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    // Work happens in a subfolder, so the final remove_all leaves the rest of the folder given by
    // the caller alone.
    folder /= "qrvl-ini-bench";
    std::filesystem::create_directories(folder);
    std::printf("ini engine, one section of N keys, 32-digit values, in %s\n", folder.c_str());
    for (bool sync : {false, true})
        for (int keys : {2000, 200000})
            run(folder, keys, sync);
    std::filesystem::remove_all(folder);
    return 0;
}
