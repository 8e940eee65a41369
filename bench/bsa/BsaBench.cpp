// Unpacking and packing a folder of mixed files (textures, meshes, sounds), next to
// zlib's own compression and decompression of the same bytes at the same level on the
// same number of threads.
//   bsa_bench [megabytes=200] [level=9] [threads=all]

#include "Processors.h"
#include "BsaReader.h"
#include "BsaWriter.h"
#include "PackerScript.h"
#include "Unpack.h"

#include "common/AtomicFile.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qrvl::bsa;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Block-compressed texture stand-in: 8-byte blocks drawn from a small palette of
// endpoints with varied indices, about as compressible as real DXT data.
std::string texture(std::mt19937& rng, std::size_t size)
{
    std::string s(size, '\0');
    // A block holds about 30 random bits out of 64: 6 choose the palette entry, 8 each fill the
    // bytes at k = 5 and 7, and the mask 0x55 leaves 4 each in those at k = 4 and 6. That bounds
    // how far zlib can shrink it.
    std::uniform_int_distribution<int> pick(0, 63), byte(0, 255);
    std::uint32_t palette[64];
    for (auto& p : palette)
        p = rng();
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint32_t ends = palette[pick(rng)];
        std::memcpy(&s[i], &ends, 4);
        for (int k = 4; k < 8; ++k)
            s[i + k] = static_cast<char>(byte(rng) & (k % 2 ? 0xFF : 0x55));
    }
    return s;
}

// Mesh stand-in: vertex floats of a smooth surface, normals, indices.
std::string mesh(std::mt19937& rng, std::size_t size)
{
    std::string s;
    s.reserve(size);
    std::normal_distribution<float> noise(0.f, 0.01f);
    // Each vertex takes 24 bytes, a position and a constant normal. The loop stops before passing
    // size and the resize fills up with zeros: size 100 gives four vertices and 4 zero bytes.
    for (std::uint32_t i = 0; s.size() + 24 <= size; ++i) {
        const float v[6] = {std::sin(i * 0.01f), std::cos(i * 0.013f), i * 0.001f + noise(rng),
                            0.f, 0.f, 1.f};
        s.append(reinterpret_cast<const char*>(v), sizeof v);
    }
    s.resize(size, '\0');
    return s;
}

// Sound stand-in: 16-bit PCM, a tone with noise.
std::string sound(std::mt19937& rng, std::size_t size)
{
    std::string s(size, '\0');
    std::normal_distribution<float> noise(0.f, 800.f);
    // Here i is a byte offset, not a sample number, so the tone repeats about every 314 bytes or
    // 157 samples. The amplitude of 8000 leaves ample room in 16 bits for the noise.
    for (std::size_t i = 0; i + 2 <= size; i += 2) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 0.02) + noise(rng));
        std::memcpy(&s[i], &v, 2);
    }
    return s;
}

// paths and bytes run in parallel, one entry per file. The contents stay in memory so that the
// zlib passes measure no file reading; compressible is the total without the sounds.
struct Set {
    std::vector<std::string> paths; // relative to Data
    std::vector<std::string> bytes;
    std::uint64_t total = 0, compressible = 0;
};

Set makeFolder(const fs::path& data, std::uint64_t target)
{
    std::mt19937 rng(7);
    Set set;
    std::uniform_int_distribution<std::size_t> texSize(64 << 10, 4 << 20), meshSize(16 << 10, 1 << 20), sndSize(64 << 10, 2 << 20);
    // Four files in a row are two textures, a mesh and a sound. The loop ends with the file that
    // reaches the target, so the total can exceed it by part of one file, at most 4 MiB.
    for (int i = 0; set.total < target; ++i) {
        std::string path, bytes;
        switch (i % 4) {
        case 0:
        case 1:
            path = "textures/set" + std::to_string(i % 7) + "/t" + std::to_string(i) + ".dds";
            bytes = texture(rng, texSize(rng));
            break;
        case 2:
            path = "meshes/set" + std::to_string(i % 5) + "/m" + std::to_string(i) + ".nif";
            bytes = mesh(rng, meshSize(rng));
            break;
        default:
            path = "sound/fx/s" + std::to_string(i) + ".wav";
            bytes = sound(rng, sndSize(rng));
        }
        fs::create_directories((data / path).parent_path());
        std::ofstream(data / path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        set.total += bytes.size();
        // Must pick the same files as the default case above and the "sound/" test in main, or the
        // printed percentage would relate different sets.
        if (i % 4 != 3)
            set.compressible += bytes.size();
        set.paths.push_back(path);
        set.bytes.push_back(std::move(bytes));
    }
    return set;
}

// The threads draw indices from one counter, so each index is handled once and a thread with small
// files simply takes more. f runs concurrently and may write only what belongs to its index. At
// least one thread is needed; with 0 nothing would run.
template <class F>
void parallelFor(std::size_t n, unsigned threads, F f)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < n;)
                f(i);
        });
    for (auto& t : pool)
        t.join();
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 200;
    const int level = argc > 2 ? std::stoi(argv[2]) : 9;
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : qrvl::bench::processors();
    const fs::path work = fs::temp_directory_path() / ("qrvl-bsa-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "Data");
    const Set set = makeFolder(work / "Data", megabytes << 20);
    const double mb = static_cast<double>(set.total) / (1 << 20);
    std::printf("folder: %zu files, %.1f MB (%.1f MB compressible, the rest sounds), level %d, %u threads\n",
                set.paths.size(), mb, set.compressible / double(1 << 20), level, threads);

    // zlib alone: every file but the sounds, as the packer compresses them.
    std::vector<std::vector<std::uint8_t>> packed(set.paths.size());
    auto t0 = Clock::now();
    parallelFor(set.paths.size(), threads, [&](std::size_t i) {
        if (set.paths[i].starts_with("sound/"))
            return;
        const auto& in = set.bytes[i];
        // compressBound gives the worst case, so the output always fits. compress2 then puts the
        // real length into size, and the second resize cuts the buffer to it.
        uLongf size = compressBound(in.size());
        packed[i].resize(size);
        compress2(packed[i].data(), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(), level);
        packed[i].resize(size);
    });
    const double zlibPack = seconds(t0);
    std::uint64_t packedBytes = 0;
    for (const auto& p : packed)
        packedBytes += p.size();
    t0 = Clock::now();
    parallelFor(set.paths.size(), threads, [&](std::size_t i) {
        if (packed[i].empty())
            return;
        // zlib's format does not carry the original length, so it is taken from the set.
        // Allocating the output is part of the measured time.
        std::vector<std::uint8_t> out(set.bytes[i].size());
        uLongf size = out.size();
        uncompress(out.data(), &size, packed[i].data(), packed[i].size());
    });
    const double zlibUnpack = seconds(t0);

    // The packer, as the workflow drives it, then the unpacker.
    ScriptArchive script;
    script.archiveFlags |= kCompressedByDefault | kRetainFileNames;
    script.fileFlags = kTextures | kMeshes | kSounds;
    script.compressionLevel = level;
    // The packer works from the work folder, where makeFolder put everything below Data.
    script.groupRoot = "Data";
    script.directories = {"Data"};
    script.savePath = (work / "bench.bsa").string();
    std::ostringstream warnings;
    t0 = Clock::now();
    if (!packArchive(script, work, warnings, threads)) {
        std::fprintf(stderr, "%s", warnings.str().c_str());
        return 1;
    }
    const double pack = seconds(t0);
    const auto archiveSize = fs::file_size(work / "bench.bsa");
    t0 = Clock::now();
    // Opening the archive is timed together with unpacking it.
    const auto report = unpackArchive(Archive::open(work / "bench.bsa"), work / "out", threads);
    const double unpack = seconds(t0);
    // The archive's size was read above because the folder goes here, before the report is
    // checked, so a failed unpacking leaves no files behind either.
    fs::remove_all(work);
    if (!report.ok())
        return 1;

    // All four speeds divide the whole folder's size, sounds included, by the time taken, though
    // the zlib passes skip the sounds. The factors are therefore plain ratios of times: zlib in 4
    // s against packing in 5 s prints 0.80 x zlib.
    std::printf("zlib compress   %7.1f MB/s  (%.2f s, %.1f%% of the compressible bytes)\n", mb / zlibPack, zlibPack,
                100.0 * packedBytes / set.compressible);
    std::printf("pack (Archive)  %7.1f MB/s  (%.2f s, archive %.1f MB)  = %.2f x zlib\n", mb / pack, pack,
                archiveSize / double(1 << 20), zlibPack / pack);
    std::printf("zlib decompress %7.1f MB/s  (%.2f s)\n", mb / zlibUnpack, zlibUnpack);
    std::printf("unpack          %7.1f MB/s  (%.2f s)  = %.2f x zlib\n", mb / unpack, unpack, zlibUnpack / unpack);
    return 0;
}
