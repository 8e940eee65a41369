// Quality and speed of the re-encoding against the encoders modders use.
//
//   imaging_bench [--quick] [--one-thread] [--only PEER[,PEER...]] [--repeat N] [--build NAME]
//                                    the table (quick: small inputs; one-thread: no
//                                    two-thread runs; only: these encoders; repeat: the
//                                    least CPU time of N one-thread runs, the encoders
//                                    taking turns, so that a slow spell of the shared
//                                    machine does not fall on one of them alone; build:
//                                    our encoder's plain, sse2, avx2 or avx512 build
//                                    instead of the best this processor runs)
//   imaging_bench --memory SIZE      peak memory of one re-encode of a SIZE x SIZE
//                                    A8R8G8B8 texture on one thread
//
// Each figure is the whole operation on a DDS file: read, decode, resize (same size
// here), mip chain, encode every level, write. Peers get the same pipeline around
// their block encoder; ImageMagick and nvcompress run as the programs they are. The
// block encoders are also timed alone, over the level chain made beforehand (the same
// bytes, checked): that figure compares encoders, the other what a user waits for.

#include "BenchImages.h"

#include "common/AtomicFile.h"
#include "imaging/Dds.h"
#include "imaging/Internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifdef QRVL_HAVE_SQUISH
#include <squish.h>
#endif
#ifdef QRVL_HAVE_STB
#include <stb_dxt.h>
#endif

namespace fs = std::filesystem;
using namespace qrvl;
using namespace qrvl::dds;

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return { reinterpret_cast<const std::uint8_t*>(s.data()), s.size() };
}

void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char(v >> (8 * i)));
}

// A one-level A8R8G8B8 DDS, the benchmark's input files.
std::string argbDds(const RgbaImage& img)
{
    std::string out = "DDS ";
    for (std::uint32_t v : { 124u, 0x100Fu, img.height, img.width, img.width * 4, 0u, 1u })
        put32(out, v);
    for (int i = 0; i < 11; ++i)
        put32(out, 0);
    for (std::uint32_t v :
        { 32u, 0x41u, 0u, 32u, 0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u, 0x1000u, 0u, 0u, 0u, 0u })
        put32(out, v);
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        out.push_back(char(img.rgba[i + 2]));
        out.push_back(char(img.rgba[i + 1]));
        out.push_back(char(img.rgba[i]));
        out.push_back(char(img.rgba[i + 3]));
    }
    return out;
}

std::string dxtHeader(std::uint32_t w, std::uint32_t h, std::uint32_t mips, bool dxt5)
{
    std::string out = "DDS ";
    for (std::uint32_t v :
        { 124u, 0xA1007u, h, w, ((w + 3) / 4) * ((h + 3) / 4) * (dxt5 ? 16u : 8u), 0u, mips })
        put32(out, v);
    for (int i = 0; i < 11; ++i)
        put32(out, 0);
    put32(out, 32);
    put32(out, 4);
    out += dxt5 ? "DXT5" : "DXT1";
    for (std::uint32_t v : { 0u, 0u, 0u, 0u, 0u, 0x401008u, 0u, 0u, 0u, 0u })
        put32(out, v);
    return out;
}

// One level through someone else's block encoder, blocks in rows as ours writes them.
template <class Encode> std::uint8_t* encodeLevelWithBlocks(const RgbaImage& level, bool dxt5, Encode&& enc, std::uint8_t* out)
{
    std::uint8_t block[64];
    for (std::uint32_t by = 0; by < (level.height + 3) / 4; ++by) {
        for (std::uint32_t bx = 0; bx < (level.width + 3) / 4; ++bx) {
            for (std::uint32_t y = 0; y < 4; ++y)
                for (std::uint32_t x = 0; x < 4; ++x) {
                    const std::uint32_t sx = std::min(bx * 4 + x, level.width - 1);
                    const std::uint32_t sy = std::min(by * 4 + y, level.height - 1);
                    std::memcpy(block + (y * 4 + x) * 4, &level.rgba[(std::size_t(sy) * level.width + sx) * 4], 4);
                }
            // DXT1 here is opaque: peers must not spend the transparent index on it.
            if (!dxt5)
                for (int i = 3; i < 64; i += 4)
                    block[i] = 255;
            enc(block, out, dxt5);
            out += dxt5 ? 16 : 8;
        }
    }
    return out;
}

std::size_t chainBytes(const std::vector<RgbaImage>& chain, bool dxt5)
{
    std::size_t n = 0;
    for (const RgbaImage& level : chain)
        n += detail::encodedSize(level.width, level.height, dxt5 ? Target::DXT5 : Target::DXT1);
    return n;
}

// Our pipeline around someone else's block encoder.
template <class Encode> std::string encodeWithBlocks(const RgbaImage& top, bool dxt5, Encode&& enc)
{
    const std::uint32_t mips = fullMipCount(top.width, top.height);
    std::string out = dxtHeader(top.width, top.height, mips, dxt5);
    RgbaImage level = top;
    std::vector<std::uint8_t> packed;
    for (std::uint32_t l = 0; l < mips; ++l) {
        packed.resize(detail::encodedSize(level.width, level.height, dxt5 ? Target::DXT5 : Target::DXT1));
        encodeLevelWithBlocks(level, dxt5, enc, packed.data());
        out.append(reinterpret_cast<const char*>(packed.data()), packed.size());
        if (l + 1 < mips)
            level = nextMipLevel(level);
    }
    return out;
}

bool readTop(const fs::path& src, RgbaImage& top)
{
    std::string bytes;
    if (!readWholeFile(src, bytes))
        return false;
    auto r = decodeTopLevel(bytesOf(bytes));
    if (!r)
        return false;
    top = std::move(r.value());
    return true;
}

struct Peer {
    std::string name;
    // Runs the whole operation from the source file to the output file.
    std::function<bool(const fs::path& src, const fs::path& dst, const RgbaImage& ref, bool dxt5)> run;
    bool external = false;
    // The encoder alone: every level of a chain made beforehand, into chainBytes() bytes at
    // out, as the whole operation writes them after the header. Not for the programs.
    std::function<void(const std::vector<RgbaImage>& chain, bool dxt5, std::uint8_t* out)> encode;
};

// A peer built from a block encoder: the whole operation, and the encoder alone.
template <class Encode> Peer blockPeer(std::string name, Encode enc)
{
    Peer p;
    p.name = std::move(name);
    p.run = [enc](const fs::path& src, const fs::path& dst, const RgbaImage&, bool dxt5) {
        RgbaImage top;
        if (!readTop(src, top))
            return false;
        return writeFileAtomically(dst, std::string_view(encodeWithBlocks(top, dxt5, enc))).ok;
    };
    p.encode = [enc](const std::vector<RgbaImage>& chain, bool dxt5, std::uint8_t* out) {
        for (const RgbaImage& level : chain)
            out = encodeLevelWithBlocks(level, dxt5, enc, out);
    };
    return p;
}

std::string fixed2(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

double psnr(const RgbaImage& a, const RgbaImage& b, bool alpha)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.rgba.size(); ++i) {
        if ((i % 4 == 3) != alpha)
            continue;
        const double d = double(a.rgba[i]) - double(b.rgba[i]);
        sum += d * d;
        ++n;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

double seconds(const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds of this process and its finished children: on a shared, loaded machine
// the one-thread figure is taken from CPU time, which other jobs do not inflate.
double cpuSeconds()
{
    rusage self {}, kids {};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(self.ru_utime) + sec(self.ru_stime) + sec(kids.ru_utime) + sec(kids.ru_stime);
}

std::vector<Peer> peers(const EncoderContext& ctx)
{
    std::vector<Peer> list;
    Peer ours;
    ours.name = "ours";
    ours.run = [&ctx](const fs::path& src, const fs::path& dst, const RgbaImage&, bool dxt5) {
        std::string bytes;
        if (!readWholeFile(src, bytes))
            return false;
        auto info = readInfo(bytesOf(bytes));
        if (!info)
            return false;
        auto enc = reencode(
            ctx, bytesOf(bytes), info.value().width, info.value().height, dxt5 ? Target::DXT5 : Target::DXT1);
        return enc.ok() && writeFileAtomically(dst, std::string_view(enc.value())).ok;
    };
    ours.encode = [&ctx](const std::vector<RgbaImage>& chain, bool dxt5, std::uint8_t* out) {
        const Target target = dxt5 ? Target::DXT5 : Target::DXT1;
        for (const RgbaImage& level : chain) {
            detail::encodeLevelInto(ctx, level, target, out);
            out += detail::encodedSize(level.width, level.height, target);
        }
    };
    list.push_back(std::move(ours));
#ifdef QRVL_HAVE_SQUISH
    list.push_back(blockPeer("squish-range", [](const std::uint8_t* b, std::uint8_t* o, bool a) {
        squish::Compress(b, o, (a ? squish::kDxt5 : squish::kDxt1) | squish::kColourRangeFit);
    }));
    list.push_back(blockPeer("squish-cluster", [](const std::uint8_t* b, std::uint8_t* o, bool a) {
        squish::Compress(b, o, (a ? squish::kDxt5 : squish::kDxt1) | squish::kColourClusterFit);
    }));
#endif
#ifdef QRVL_HAVE_STB
    list.push_back(blockPeer("stb-normal", [](const std::uint8_t* b, std::uint8_t* o, bool a) {
        stb_compress_dxt_block(o, b, a ? 1 : 0, STB_DXT_NORMAL);
    }));
    list.push_back(blockPeer("stb-high", [](const std::uint8_t* b, std::uint8_t* o, bool a) {
        stb_compress_dxt_block(o, b, a ? 1 : 0, STB_DXT_HIGHQUAL);
    }));
#endif
    if (std::system("command -v convert >/dev/null 2>&1") == 0)
        list.push_back({ "imagemagick-cluster",
            [](const fs::path& s, const fs::path& d, const RgbaImage&, bool dxt5) {
                const std::string cmd = std::string("convert '") + s.string() + "' -define dds:compression="
                    + (dxt5 ? "dxt5" : "dxt1") + " -define dds:cluster-fit=true -define dds:mipmaps=20 'DDS:"
                    + d.string() + "' >/dev/null 2>&1";
                return std::system(cmd.c_str()) == 0;
            },
            true, {} });
    if (std::system("command -v nvcompress >/dev/null 2>&1") == 0)
        list.push_back({ "nvcompress-fast",
            [](const fs::path& s, const fs::path& d, const RgbaImage&, bool dxt5) {
                const std::string cmd = std::string("nvcompress -silent -fast ")
                    + (dxt5 ? "-bc3 '" : "-bc1 '") + s.string() + "' '" + d.string() + "' >/dev/null 2>&1";
                return std::system(cmd.c_str()) == 0;
            },
            true, {} });
    return list;
}

struct Row {
    double mps1 = 0, mps2 = 0, rgb = 0, alpha = 0;
    double enc1 = 0; // MP/s of the encoder alone, one thread (0: not measured)
    double nvidia = 0, amd = 0, d3d10 = 0; // RGB PSNR as those decoders read the blocks
    double mp = 0; // source megapixels
    bool ok = false;
};

// external: which peers run. The programs (ImageMagick's cluster fit above all, at
// about a hundredth of a megapixel per second here) are far too slow for the large
// inputs, so they get their own run on the 256 x 256 images of the small set, one
// thread only.
bool gOneThread = false; // --one-thread: skip the two-thread runs
int gRepeat = 1; // --repeat N
// --build NAME: our encoder's build for this processor (the best it runs), or the named one.
std::shared_ptr<const EncoderContext> gEncoder;

// The encoders named in a comma-separated list; all of them when it is empty.
bool named(const std::string& only, const std::string& name)
{
    if (only.empty())
        return true;
    std::size_t from = 0;
    while (from <= only.size()) {
        const std::size_t to = std::min(only.find(',', from), only.size());
        if (only.compare(from, to - from, name) == 0)
            return true;
        from = to + 1;
    }
    return false;
}

int runTable(bool quick, const std::string& only, bool external)
{
    const auto ctx = gEncoder ? gEncoder : initEncoder();
    const fs::path dir = fs::temp_directory_path() / ("qrvl-imaging-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto images = bench::makeBenchImages(quick);
    auto list = peers(*ctx);
    // results[target][peer][image]
    std::map<std::string, std::map<std::string, std::vector<Row>>> results;
    for (const auto& img : images) {
        if (external && img.image.width > 256)
            continue;
        const fs::path src = dir / (img.name + ".dds");
        writeFileAtomically(src, std::string_view(argbDds(img.image)));
        const double mp = double(img.image.width) * img.image.height / 1e6;
        std::vector<RgbaImage> chain; // made once, for the encoders alone
        for (bool dxt5 : { false, true }) {
            const std::string target = dxt5 ? "DXT5" : "DXT1";
            std::vector<const Peer*> chosen;
            for (const Peer& peer : list)
                if (named(only, peer.name) && peer.external == external)
                    chosen.push_back(&peer);
            // One-thread CPU times: the least of gRepeat runs, the encoders in turn.
            std::vector<double> t1(chosen.size(), 0.0);
            std::vector<bool> ok1(chosen.size(), true);
            for (int rep = 0; rep < gRepeat; ++rep) {
                // In turns, first one way round and then the other, so that neither always
                // runs right after the other.
                for (std::size_t n = 0; n < chosen.size(); ++n) {
                    const std::size_t k = rep % 2 ? chosen.size() - 1 - n : n;
                    const fs::path out1 = dir / (img.name + "." + chosen[k]->name + ".a.dds");
                    const double c0 = cpuSeconds();
                    ok1[k] = chosen[k]->run(src, out1, img.image, dxt5) && ok1[k];
                    const double t = cpuSeconds() - c0;
                    t1[k] = rep == 0 ? t : std::min(t1[k], t);
                }
            }
            // The encoders alone, the same way, over the level chain the whole operation
            // makes: what is left when reading, decoding, the mip chain and writing are taken
            // out, which cost every encoder alike.
            std::vector<double> te(chosen.size(), 0.0);
            std::vector<std::vector<std::uint8_t>> alone(chosen.size());
            if (!external) {
                if (chain.empty()) {
                    chain.push_back(img.image);
                    while (chain.back().width > 1 || chain.back().height > 1)
                        chain.push_back(nextMipLevel(chain.back()));
                }
                for (int rep = 0; rep < gRepeat; ++rep) {
                    for (std::size_t n = 0; n < chosen.size(); ++n) {
                        const std::size_t k = rep % 2 ? chosen.size() - 1 - n : n;
                        if (!chosen[k]->encode)
                            continue;
                        alone[k].assign(chainBytes(chain, dxt5), 0);
                        const double c0 = cpuSeconds();
                        chosen[k]->encode(chain, dxt5, alone[k].data());
                        const double t = cpuSeconds() - c0;
                        te[k] = rep == 0 ? t : std::min(te[k], t);
                    }
                }
            }
            for (std::size_t k = 0; k < chosen.size(); ++k) {
                const Peer& peer = *chosen[k];
                Row row;
                row.enc1 = te[k] > 0 ? mp / te[k] : 0;
                const fs::path out1 = dir / (img.name + "." + peer.name + ".a.dds");
                const fs::path out2 = dir / (img.name + "." + peer.name + ".b.dds");
                bool ok2 = true;
                const double t2 = external || gOneThread ? 0.0 : seconds([&] {
                    std::thread other([&] { ok2 = peer.run(src, out2, img.image, dxt5); });
                    peer.run(src, out1, img.image, dxt5);
                    other.join();
                });
                row.mp = mp;
                row.mps1 = mp / t1[k];
                row.mps2 = t2 > 0 ? 2 * mp / t2 : 0;
                std::string bytes;
                row.ok = ok1[k] && ok2 && readWholeFile(out1, bytes);
                if (row.ok) {
                    auto info = readInfo(bytesOf(bytes));
                    auto top = decodeTopLevel(bytesOf(bytes));
                    row.ok = info.ok() && top.ok() && top.value().width == img.image.width
                        && info.value().mipCount == fullMipCount(img.image.width, img.image.height);
                    // The encoder alone must have written what the whole operation did.
                    const std::size_t header = 128;
                    if (row.ok && row.enc1 > 0
                        && (bytes.size() != header + alone[k].size()
                            || std::memcmp(bytes.data() + header, alone[k].data(), alone[k].size()) != 0)) {
                        std::printf("%s %s %s: the encoder alone wrote other bytes than the whole operation\n",
                            img.name.c_str(), target.c_str(), peer.name.c_str());
                        row.ok = false;
                    }
                    if (row.ok) {
                        RgbaImage decoded = std::move(top.value());
                        row.rgb = psnr(img.image, decoded, false);
                        row.alpha = dxt5 ? psnr(img.image, decoded, true) : 0;
                        const auto under = [&](Bc1Palette model) {
                            auto seen = decodeTopLevel(bytesOf(bytes), {}, model);
                            return seen.ok() ? psnr(img.image, seen.value(), false) : 0.0;
                        };
                        row.nvidia = under(Bc1Palette::Nvidia);
                        row.amd = under(Bc1Palette::Amd);
                        row.d3d10 = under(Bc1Palette::D3D10);
                    }
                }
                std::printf("%-18s %-4s %-20s %7.2f MP/s  encoder alone %7.2f MP/s  %7.2f MP/s(2t)  RGB %7.3f dB (NV %7.3f AMD %7.3f D3D10 "
                            "%7.3f)  A %7.3f dB%s\n",
                    img.name.c_str(), target.c_str(), peer.name.c_str(), row.mps1, row.enc1, row.mps2, row.rgb,
                    row.nvidia,
                    row.amd, row.d3d10, row.alpha, row.ok ? "" : "  (failed)");
                std::fflush(stdout);
                results[target][peer.name].push_back(row);
                fs::remove(out1);
                fs::remove(out2);
            }
        }
        fs::remove(src);
    }
    std::size_t measured = 0;
    for (const auto& img : images)
        measured += !(external && img.image.width > 256);
    std::printf("\nMeans over %zu images. MP/s: source megapixels per second of the whole operation (read,\n"
                "decode, mip chain, encode, write); one thread from CPU time, two threads (two files at once)\n"
                "from wall time. Encoder alone: the same megapixels over the CPU time of encoding the level\n"
                "chain alone (made beforehand), one thread: the figure that compares encoders.\n",
        measured);
    // The mean of per-image rates favours the easy images (few colours per block); the
    // total column is all megapixels over all CPU time.
    std::printf("PSNR RGB: as our decoder reads the blocks (exact), and as NVIDIA's, AMD's and D3D10's\n"
                "8-bit decoders do; NV/AMD is the mean of those two, the figure that counts. %u processors.\n",
        std::thread::hardware_concurrency());
    std::printf("| target | encoder | encoder alone MP/s | encoder alone, total | MP/s 1 thread | MP/s 1 thread, "
                "total | MP/s 2 threads | PSNR RGB dB | NVIDIA | AMD | D3D10 8-bit | NV/AMD | PSNR alpha dB |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& [target, byPeer] : results) {
        for (const Peer& peer : list) {
            auto it = byPeer.find(peer.name);
            if (it == byPeer.end())
                continue;
            Row mean;
            int n = 0;
            double totalMp = 0, totalSeconds = 0, encSeconds = 0;
            for (const Row& r : it->second) {
                if (!r.ok)
                    continue;
                totalMp += r.mp;
                totalSeconds += r.mp / r.mps1;
                encSeconds += r.enc1 > 0 ? r.mp / r.enc1 : 0;
                mean.enc1 += r.enc1;
                mean.mps1 += r.mps1;
                mean.mps2 += r.mps2;
                mean.rgb += r.rgb;
                mean.nvidia += r.nvidia;
                mean.amd += r.amd;
                mean.d3d10 += r.d3d10;
                mean.alpha += r.alpha;
                ++n;
            }
            if (n == 0) {
                std::printf("| %s | %s | failed | | | | |\n", target.c_str(), peer.name.c_str());
                continue;
            }
            const std::string alone = mean.enc1 > 0 ? fixed2(mean.enc1 / n) + " | " + fixed2(totalMp / encSeconds)
                                                    : std::string(" | ");
            std::printf("| %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s |\n",
                target.c_str(), peer.name.c_str(), alone.c_str(), mean.mps1 / n, totalMp / totalSeconds, mean.mps2 / n, mean.rgb / n,
                mean.nvidia / n, mean.amd / n, mean.d3d10 / n, (mean.nvidia + mean.amd) / (2 * n),
                target == "DXT5" ? std::to_string(mean.alpha / n).substr(0, 5).c_str() : "-");
        }
    }
    // Our speed against each other encoder's, image by image (the images' own ratios),
    // and over the whole set.
    for (const auto& [target, byPeer] : results) {
        auto ours = byPeer.find("ours");
        if (ours == byPeer.end())
            continue;
        for (const auto& [name, rows] : byPeer) {
            if (name == "ours" || rows.size() != ours->second.size())
                continue;
            for (const bool encoderAlone : { true, false }) {
                double ratioSum = 0, oursSeconds = 0, theirSeconds = 0;
                int n = 0;
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const Row &a = ours->second[i], &b = rows[i];
                    const double ra = encoderAlone ? a.enc1 : a.mps1, rb = encoderAlone ? b.enc1 : b.mps1;
                    if (!a.ok || !b.ok || ra <= 0 || rb <= 0)
                        continue;
                    ratioSum += ra / rb;
                    oursSeconds += a.mp / ra;
                    theirSeconds += b.mp / rb;
                    ++n;
                }
                if (n > 0)
                    std::printf("%s ours / %s, one thread, %s: mean of the images' ratios %.2f, whole set %.2f\n",
                        target.c_str(), name.c_str(), encoderAlone ? "encoder alone" : "whole operation",
                        ratioSum / n, theirSeconds / oursSeconds);
            }
        }
    }
    fs::remove_all(dir);
    return 0;
}

long maxRssKiB()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int runMemory(std::uint32_t size)
{
    const fs::path dir = fs::temp_directory_path() / ("qrvl-imaging-mem-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "big.dds";
    // The input is made by a child process so that its memory does not count here.
    if (fork() == 0) {
        const auto img = bench::photoLike(size, 1);
        _exit(writeFileAtomically(file, std::string_view(argbDds(img))).ok ? 0 : 1);
    }
    int status = 0;
    wait(&status);
    const auto ctx = initEncoder();
    const long before = maxRssKiB();
    auto r = reencodeFile(*ctx, file, size, size, Target::DXT5);
    const long peak = maxRssKiB();
    const double decoded = double(size) * size * 4 / (1024.0 * 1024.0);
    std::printf(
        "%ux%u DXT5 re-encode: %s; peak RSS %.1f MiB (%.1f MiB before), decoded RGBA %.1f MiB, ratio %.2f\n",
        size, size, r.ok() ? "ok" : r.error().message.c_str(), peak / 1024.0, before / 1024.0, decoded,
        peak / 1024.0 / decoded);
    fs::remove_all(dir);
    return r.ok() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string only;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--memory" && i + 1 < argc)
            return runMemory(std::uint32_t(std::stoul(argv[++i])));
        if (a == "--quick")
            quick = true;
        else if (a == "--one-thread")
            gOneThread = true;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--repeat" && i + 1 < argc)
            gRepeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--build" && i + 1 < argc) {
            const std::string name = argv[++i];
            const char* names[] = { "plain", "sse2", "avx2", "avx512" };
            for (const auto path : detail::encoderPaths())
                if (name == names[int(path)])
                    gEncoder = detail::initEncoder(path);
            if (!gEncoder) {
                std::fprintf(stderr, "this processor has no encoder build %s\n", name.c_str());
                return 2;
            }
        }
        else {
            std::fprintf(stderr,
                "usage: imaging_bench [--quick] [--one-thread] [--only PEER[,PEER...]] [--repeat N] [--build NAME] | "
                "--memory SIZE\n");
            return 2;
        }
    }
    if (!only.empty())
        return runTable(quick, only, only.rfind("imagemagick", 0) == 0 || only.rfind("nvcompress", 0) == 0);
    const int rc = runTable(quick, only, false);
    std::printf("\nExternal programs, small inputs, one thread:\n");
    return rc | runTable(true, only, true);
}
