// The BC7 encoder's quality and speed at every level, beside an outside BC7 encoder when
// one is given (--peer PATH: a program that reads a PNG and writes a DX10 DDS, run pinned
// to one processor, as `PATH -uN -q -g in.png out.dds`, timed by its own report).
//
//   bc7_bench [--quick] [--peer PATH] [--peer-levels 0,2,4,6] [--levels 0,1,2] [--only photo|alpha|normal]
//             [--digest] [--build plain|sse2|avx2|avx512]
//
// --digest also prints a hash of each level's blocks, to check that a change meant to
// keep every byte does; --build runs that build of the encoder's kernels instead of the
// fastest.
//
// Inputs: the benchmark's photographs (opaque), the same with a soft alpha channel, and
// normal maps made from the photographs' brightness as height. Figures: mean RGB PSNR over
// the opaque photographs, mean RGBA PSNR over the alpha ones, the normal maps' mean and
// 99th-percentile angle error in degrees, and megapixels per second on one thread (CPU
// time of this process, which is pinned to the processor it starts on).

#include "BenchImages.h"

#include "imaging/Dds.h"
#include "imaging/Internal.h"

#include <png.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace qrvl;
using namespace qrvl::dds;
namespace fs = std::filesystem;

namespace {

// The kind decides which figure add() works out for the image. The name starts with the kind's
// word, which is what --only matches, and it also names the files handed to the peer.
struct Input {
    std::string name;
    RgbaImage image;
    enum Kind { Photo, PhotoAlpha, Normal } kind;
};

// Adding 0.5 before the cast cuts off the fraction rounds to nearest, so 127.5 becomes 128. The
// clamp has to come before the cast, because converting an out-of-range double to an 8-bit integer
// is undefined.
std::uint8_t clamp8(double v)
{
    return std::uint8_t(std::clamp(v + 0.5, 0.0, 255.0));
}

// Brightness as height, slopes by central differences, as a tangent-space normal map.
RgbaImage normalsFrom(const RgbaImage& photo)
{
    // The copy supplies the size, and every channel is then overwritten. Heights must be read from
    // photo, not out, since a pixel's neighbours may already hold normals.
    RgbaImage out = photo;
    const std::uint32_t w = photo.width, h = photo.height;
    auto height = [&](std::int64_t x, std::int64_t y) {
        x = std::clamp<std::int64_t>(x, 0, w - 1);
        y = std::clamp<std::int64_t>(y, 0, h - 1);
        const std::uint8_t* p = &photo.rgba[(std::size_t(y) * w + std::size_t(x)) * 4];
        // The weights add up to 1, so heights run from 0 to 1.
        return (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0;
    };
    // Scales height differences into slopes. A difference of 0.125 between the two neighbours in x
    // gives dx = 1; with dy = 0, len is 1.414 and the pixel becomes (37, 128, 218).
    const double strength = 8.0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const double dx = (height(x + 1, y) - height(x - 1, y)) * strength;
            const double dy = (height(x, y + 1) - height(x, y - 1)) * strength;
            // The 1 is the square of the normal's z before scaling, so len is at least 1 and the
            // divisions below need no zero check.
            const double len = std::sqrt(dx * dx + dy * dy + 1);
            std::uint8_t* p = &out.rgba[(std::size_t(y) * w + x) * 4];
            p[0] = clamp8((-dx / len * 0.5 + 0.5) * 255);
            p[1] = clamp8((-dy / len * 0.5 + 0.5) * 255);
            p[2] = clamp8((1 / len * 0.5 + 0.5) * 255);
            p[3] = 255;
        }
    return out;
}

// Takes the image by value and changes only its alpha; the colours stay as they were, even where
// alpha is 0. The mask is made from the width alone, so the image must have the shape photoLike
// gives for that width, as those from inputs() do.
RgbaImage withAlpha(RgbaImage img, std::uint32_t seed)
{
    // A soft mask with a few hard cut-out edges, like foliage and decals.
    const RgbaImage mask = bench::photoLike(img.width, seed);
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        const int m = mask.rgba[i + 1];
        // The ramp meets both cut-offs without a jump: 70 gives 0, 135 gives 65 * 255 / 130 = 127,
        // and 200 gives 255.
        img.rgba[i + 3] = std::uint8_t(m < 70 ? 0 : m > 200 ? 255 : (m - 70) * 255 / 130);
    }
    return img;
}

// Makes three inputs per seed, all of one size, so main can print the first one's size for the
// whole list.
std::vector<Input> inputs(bool quick)
{
    const std::uint32_t size = quick ? 256 : 1024;
    std::vector<Input> out;
    const std::uint32_t seeds[] = { 11, 23, 37, 41 };
    for (std::uint32_t seed : seeds) {
        RgbaImage photo = bench::photoLike(size, seed);
        out.push_back({ "photo" + std::to_string(seed), photo, Input::Photo });
        // The mask's seed differs from all the photo seeds (11 gives 58, 41 gives 208), so alpha
        // does not simply follow a photograph's own green channel.
        out.push_back({ "alpha" + std::to_string(seed), withAlpha(photo, seed * 5 + 3), Input::PhotoAlpha });
        out.push_back({ "normal" + std::to_string(seed), normalsFrom(photo), Input::Normal });
    }
    return out;
}

// Without alpha, every fourth byte is left out of both the sum and the count. n counts channel
// values, not pixels: if each value is off by 1, sum equals n and the result is 10 * log10(65025),
// about 48.13 dB.
double psnr(const RgbaImage& a, const RgbaImage& b, bool alpha)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.rgba.size(); ++i) {
        if (!alpha && i % 4 == 3)
            continue;
        const double d = double(a.rgba[i]) - double(b.rgba[i]);
        sum += d * d;
        ++n;
    }
    // Identical images would divide by zero, so they score a fixed 99 dB, which keeps the mean
    // over several images finite.
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// Angles in degrees between the source's and the decoded normals, every pixel.
std::vector<double> angles(const RgbaImage& a, const RgbaImage& b)
{
    std::vector<double> out;
    out.reserve(a.rgba.size() / 4);
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
        double u[3], v[3], uu = 0, vv = 0, uv = 0;
        for (int c = 0; c < 3; ++c) {
            // Maps 0..255 to -1..1. Neither vector is normalised here; dividing by both lengths
            // below does that, so a decoded normal of the wrong length but right direction counts
            // as no error.
            u[c] = a.rgba[i + c] / 127.5 - 1;
            v[c] = b.rgba[i + c] / 127.5 - 1;
            uu += u[c] * u[c];
            vv += v[c] * v[c];
            uv += u[c] * v[c];
        }
        // Rounding can push the quotient just past 1, where acos returns NaN. One NaN would spoil
        // the mean and break the ordering that nth_element relies on in add().
        const double cosine = std::clamp(uv / std::sqrt(uu * vv + 1e-30), -1.0, 1.0);
        out.push_back(std::acos(cosine) * 180 / M_PI);
    }
    return out;
}

// User plus system time since the process began, so only the difference of two calls means
// anything. Child processes are not included, which is why the peer's rows need another source for
// their time.
double cpuSeconds()
{
    rusage r {};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec) + r.ru_utime.tv_usec / 1e6 + double(r.ru_stime.tv_sec)
        + r.ru_stime.tv_usec / 1e6;
}

RgbaImage decodeBc7(const std::vector<std::uint8_t>& blocks, std::uint32_t w, std::uint32_t h)
{
    return decodeLevel(blocks, w, h, Target::BC7);
}

bool writePng(const fs::path& path, const RgbaImage& img)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, so a failure in any later png call
    // lands here, frees both structs, closes the file and returns false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // PNG is lossless, so a low compression level costs only file size and leaves the peer the
    // same pixels.
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < img.height; ++y)
        png_write_row(png, const_cast<png_bytep>(img.rgba.data() + std::size_t(y) * img.width * 4));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

// Collects what the command writes to standard output; a line longer than the buffer arrives in
// pieces that join up again. The exit status is dropped, so the caller must judge success from the
// text and the files. The text is empty if the command could not be started.
std::string runCapture(const std::string& cmd)
{
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            text += buf;
        pclose(p);
    }
    return text;
}

// Holds the totals of one encoder level. The quality fields are sums over images until printRow
// divides them by the count of their kind.
struct Figures {
    double rgb = 0, rgba = 0, meanAngle = 0, p99Angle = 0, mps = 0;
    int rgbN = 0, rgbaN = 0, normalN = 0;
    double megapixels = 0, seconds = 0;
    std::array<std::uint64_t, 8> modes {};
};

// Megapixels and seconds are summed over all kinds, so the printed speed is total pixels over
// total time, and slow images weigh more than in a mean of rates.
void add(Figures& f, const Input& in, const RgbaImage& decoded, double seconds)
{
    f.megapixels += double(in.image.width) * in.image.height / 1e6;
    f.seconds += seconds;
    if (in.kind == Input::Photo) {
        f.rgb += psnr(in.image, decoded, false);
        ++f.rgbN;
    } else if (in.kind == Input::PhotoAlpha) {
        f.rgba += psnr(in.image, decoded, true);
        ++f.rgbaN;
    } else {
        auto a = angles(in.image, decoded);
        double mean = 0;
        for (double x : a)
            mean += x;
        f.meanAngle += mean / double(a.size());
        // Puts the value that sorting would leave at this index in its place, without a full sort:
        // index 64880 of 65536 for a 256 x 256 image. The printed figure is the mean of these
        // per-image percentiles, not a percentile of all pixels pooled.
        std::nth_element(a.begin(), a.begin() + std::ptrdiff_t(a.size() * 99 / 100), a.end());
        f.p99Angle += a[a.size() * 99 / 100];
        ++f.normalN;
    }
}

// A BC7 block gives its mode by the number of zero bits below the lowest set bit of its first
// byte: 0x40 is mode 6, 0x01 is mode 0. A zero byte names no mode and is not counted.
void countModes(Figures& f, const std::vector<std::uint8_t>& blocks)
{
    for (std::size_t i = 0; i + 16 <= blocks.size(); i += 16) {
        int m = 0;
        while (m < 8 && !(blocks[i] >> m & 1))
            ++m;
        if (m < 8)
            ++f.modes[std::size_t(m)];
    }
}

void printRow(const std::string& name, const Figures& f, bool modes)
{
    // When --only leaves out a kind, its count is 0; dividing by at least 1 prints 0.00 for it
    // instead of NaN.
    std::printf("| %-14s | %7.2f | %7.2f | %6.2f | %6.2f | %8.3f |", name.c_str(), f.rgb / std::max(1, f.rgbN),
        f.rgba / std::max(1, f.rgbaN), f.meanAngle / std::max(1, f.normalN), f.p99Angle / std::max(1, f.normalN),
        f.megapixels / f.seconds);
    if (modes) {
        std::uint64_t total = 0;
        for (auto n : f.modes)
            total += n;
        for (auto n : f.modes)
            std::printf(" %4.1f", 100.0 * double(n) / double(std::max<std::uint64_t>(1, total)));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// An empty string gives an empty list, so no level runs. std::stoi throws on an item that does not
// start with a number.
std::vector<int> listOf(const std::string& s)
{
    std::vector<int> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::stoi(item));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    bool quick = false, digest = false;
    // Relies on encoderPaths() not being empty and on its last entry being the fastest build.
    auto build = detail::encoderPaths().back();
    std::string peer, only;
    std::vector<int> levels, peerLevels { 0, 1, 2, 3, 4, 5, 6 };
    for (int i = 0; i < detail::kBc7Levels; ++i)
        levels.push_back(i);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--peer" && i + 1 < argc)
            peer = argv[++i];
        else if (a == "--levels" && i + 1 < argc)
            levels = listOf(argv[++i]);
        else if (a == "--digest")
            digest = true;
        else if (a == "--build" && i + 1 < argc) {
            const std::string name = argv[++i];
            // Indexed by the value of EncoderPath, so the names must stay in that enum's order.
            const char* names[] = { "plain", "sse2", "avx2", "avx512" };
            const auto paths = detail::encoderPaths();
            const auto it = std::find_if(
                paths.begin(), paths.end(), [&](detail::EncoderPath p) { return name == names[int(p)]; });
            if (it == paths.end()) {
                std::cerr << "this processor has no encoder build " << name << "\n";
                return 2;
            }
            // Copies the value out, because the iterator points into paths, which ends with this
            // block.
            build = *it;
        }
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--peer-levels" && i + 1 < argc)
            peerLevels = listOf(argv[++i]);
        else {
            std::cerr << "usage: bc7_bench [--quick] [--peer PATH] [--levels L,...] [--peer-levels L,...] [--digest]\n"
                         "                 [--build plain|sse2|avx2|avx512]\n";
            return 2;
        }
    }
    // One thread on one processor: the one this process starts on.
    const int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // Done before any input is made or timed. The 0 means the calling thread, and child processes
    // inherit the setting.
    sched_setaffinity(0, sizeof set, &set);
    std::printf("pinned to processor %d of %ld online\n", cpu, sysconf(_SC_NPROCESSORS_ONLN));

    auto list = inputs(quick);
    // Keeps names that begin with the given text, so "photo" keeps four inputs and "photo2" only
    // photo23.
    if (!only.empty())
        std::erase_if(list, [&](const Input& in) { return in.name.rfind(only, 0) != 0; });
    std::printf("%zu inputs of %ux%u: photographs, the same with alpha, normal maps from their heights\n\n",
        list.size(), list[0].image.width, list[0].image.height);
    std::printf("| encoder        | RGB dB  | RGBA dB | mean ° | p99 °  | MP/s     | modes 0-7 %%\n");
    std::printf("|----------------|---------|---------|--------|--------|----------|\n");
    for (int level : levels) {
        Figures f;
        // One hash runs over the blocks of all inputs in order, so digests compare only between
        // runs with the same --quick and --only. The multiplication wraps at 64 bits, which is
        // well defined for unsigned values.
        std::uint64_t hash = 1469598103934665603ull;
        for (const Input& in : list) {
            // Block rows, rounded up so that a partial last row still gets its blocks: a height of
            // 1024 gives 256, and 5 would give 2.
            const std::uint32_t bh = (in.image.height + 3) / 4;
            std::vector<std::uint8_t> blocks(detail::encodedSize(in.image.width, in.image.height, Target::BC7));
            // The buffer is allocated before the clock starts, and decoding and scoring come after
            // it stops, so only the encoder's work is timed.
            const double t0 = cpuSeconds();
            detail::encodeBc7Rows(in.image, level, 0, bh, blocks.data(), build);
            const double t = cpuSeconds() - t0;
            countModes(f, blocks);
            add(f, in, decodeBc7(blocks, in.image.width, in.image.height), t);
            for (std::uint8_t b : blocks)
                hash = (hash ^ b) * 1099511628211ull;
        }
        printRow("ours " + std::to_string(level), f, true);
        if (digest)
            std::printf("  digest of level %d: %016llx\n", level, static_cast<unsigned long long>(hash));
    }
    if (peer.empty())
        return 0;
    // The process id keeps runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("qrvl-bc7-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const Input& in : list)
        writePng(dir / (in.name + ".png"), in.image);
    for (int level : peerLevels) {
        Figures f;
        bool ok = true;
        for (const Input& in : list) {
            const fs::path png = dir / (in.name + ".png"), out = dir / (in.name + ".dds");
            // Each level writes to the same name. Without this, a peer that failed could leave the
            // previous level's file to be scored as its own.
            fs::remove(out);
            // Error output is merged in, so the timing line is found on either stream and a
            // failure can be shown in full.
            const std::string text = runCapture("cd '" + dir.string() + "' && taskset -c " + std::to_string(cpu)
                + " '" + peer + "' -u" + std::to_string(level) + " -g '" + png.string() + "' '" + out.string()
                + "' 2>&1");
            // The peer's own timing of its encoding, without reading and writing files.
            const auto at = text.find("Total encoding time:");
            std::ifstream file(out, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // 148 bytes is the 4-byte magic, the 124-byte DDS header and the 20-byte DX10
            // extension; the blocks start right after them.
            if (at == std::string::npos || bytes.size() < 148) {
                std::cerr << "peer failed on " << in.name << ":\n" << text;
                ok = false;
                break;
            }
            // std::atof skips leading spaces and stops at the first character that is not part of
            // the number, so a unit after the figure does no harm.
            const double seconds = std::atof(text.c_str() + at + std::strlen("Total encoding time:"));
            const std::vector<std::uint8_t> blocks(bytes.begin() + 148, bytes.end());
            countModes(f, blocks);
            add(f, in, decodeBc7(blocks, in.image.width, in.image.height), seconds);
        }
        // After a failure the sums cover only some of the inputs and would not compare with the
        // other rows, so the level gets no row. The remaining levels are still tried.
        if (ok)
            printRow("peer -u" + std::to_string(level), f, true);
    }
    fs::remove_all(dir);
    return 0;
}
