/*
 * Builds the synthetic pictures that the imaging benchmark encodes, from arithmetic and fixed
 * seeds alone. A small generator fills a table of random values, and smooth noise read from that
 * table drives the colours, slopes, leaf shading and alpha. Each builder starts from an opaque
 * white square and writes over the channels it needs. The function at the end picks sizes and
 * seeds and returns the pictures with their file-friendly names.
 */
#include "BenchImages.h"

#include <algorithm>
#include <cmath>

namespace qrvl::bench {

namespace {

// A 64-bit linear congruential generator: each call advances the state, so the values drawn depend
// on how many draws came before.
struct Rng {
    std::uint64_t s;
    std::uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the top 31 bits, so results stay below 2^31 and unit() lies in [0, 1),
        // never reaching 1.
        return std::uint32_t(s >> 33);
    }
    double unit() { return next() / double(1u << 31); }
};

// Smooth value noise on a lattice, summed over octaves (fractal Brownian motion).
class Noise {
public:
    explicit Noise(std::uint32_t seed)
    {
        Rng r { seed };
        for (auto& v : m_values)
            v = float(r.unit());
    }
    // Blends the four lattice values around the point, first along x on two rows and then along y,
    // so the result stays within the table's 0 to 1.
    float at(double x, double y) const
    {
        const int xi = int(std::floor(x)), yi = int(std::floor(y));
        const double fx = x - xi, fy = y - yi;
        // This cubic has zero slope at 0 and 1, so neighbouring cells join without a visible
        // crease; halfway, 0.5 maps to 0.5.
        const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
        // The masks make the pattern repeat every 256 cells, also for negative coordinates, and
        // the last one keeps the index inside the 4096 entries.
        auto v = [&](int a, int b) { return m_values[((a & 255) * 257 + (b & 255) * 131) & 4095]; };
        const double top = v(xi, yi) + (v(xi + 1, yi) - v(xi, yi)) * sx;
        const double bottom = v(xi, yi + 1) + (v(xi + 1, yi + 1) - v(xi, yi + 1)) * sx;
        return float(top + (bottom - top) * sy);
    }
    // Octaves shrink by 0.55 from 0.5, so the sum can pass 1 slightly: five octaves reach at most
    // about 1.055. Callers rely on clamp8 for the excess.
    float fbm(double x, double y, int octaves) const
    {
        double sum = 0, amp = 0.5, freq = 1;
        for (int i = 0; i < octaves; ++i) {
            // The shift per octave keeps the lattice points of different octaves from coinciding
            // at the origin.
            sum += amp * at(x * freq + i * 17.3, y * freq + i * 5.1);
            amp *= 0.55;
            freq *= 2.03;
        }
        return float(sum);
    }

private:
    float m_values[4096];
};

std::uint8_t clamp8(double v)
{
    return std::uint8_t(std::clamp(v + 0.5, 0.0, 255.0));
}

dds::RgbaImage blank(std::uint32_t size)
{
    dds::RgbaImage img;
    img.width = img.height = size;
    img.rgba.assign(std::size_t(size) * size * 4, 255);
    return img;
}

dds::RgbaImage normalMap(std::uint32_t size, std::uint32_t seed)
{
    Noise n(seed);
    auto img = blank(size);
    // Bumps a few dozen pixels wide over finer ones, with slopes like a carved surface.
    const double scale = 10.0 / size, strength = size / 10.0;
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            const double h = n.fbm(x * scale, y * scale, 5);
            // Forward differences read the noise function rather than stored pixels, so the last
            // column and row need no special case.
            const double dx = (n.fbm((x + 1) * scale, y * scale, 5) - h) * strength;
            const double dy = (n.fbm(x * scale, (y + 1) * scale, 5) - h) * strength;
            const double len = std::sqrt(dx * dx + dy * dy + 1);
            std::uint8_t* p = &img.rgba[(std::size_t(y) * size + x) * 4];
            // Maps each component of the unit normal from -1..1 to 0..255; flat ground becomes
            // 128, 128, 255.
            p[0] = clamp8((-dx / len * 0.5 + 0.5) * 255);
            p[1] = clamp8((-dy / len * 0.5 + 0.5) * 255);
            p[2] = clamp8((1 / len * 0.5 + 0.5) * 255);
        }
    }
    return img;
}

dds::RgbaImage foliage(std::uint32_t size, std::uint32_t seed)
{
    Noise n(seed);
    Rng r { seed };
    auto img = blank(size);
    // blank() gives opaque white, so everything outside the leaves must first be cleared to
    // transparent black.
    for (std::size_t i = 0; i < img.rgba.size(); i += 4)
        img.rgba[i] = img.rgba[i + 1] = img.rgba[i + 2] = img.rgba[i + 3] = 0;
    const int leaves = int(size / 8);
    for (int l = 0; l < leaves; ++l) {
        const double cx = r.unit() * size, cy = r.unit() * size;
        // These are half-axes of an ellipse. At size 2048 len runs from about 41 to 143 pixels,
        // and wid is at most 0.45 of it.
        const double len = (0.02 + 0.05 * r.unit()) * size, wid = len * (0.25 + 0.2 * r.unit());
        const double ang = r.unit() * 6.283;
        const double ca = std::cos(ang), sa = std::sin(ang);
        const double hue = r.unit();
        // As wid is smaller than len, a square reaching len each way holds the leaf at any angle;
        // clipping it keeps the writes inside the image.
        const int x0 = std::max(0, int(cx - len)), x1 = std::min(int(size) - 1, int(cx + len));
        const int y0 = std::max(0, int(cy - len)), y1 = std::min(int(size) - 1, int(cy + len));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                // Turns the pixel into the leaf's own axes, scaled so that the outline is the unit
                // circle.
                const double u = ((x - cx) * ca + (y - cy) * sa) / len,
                             v = (-(x - cx) * sa + (y - cy) * ca) / wid;
                if (u * u + v * v > 1.0)
                    continue;
                // Darkens towards the long edges and brightens a narrow strip along the middle as
                // a vein. Later leaves simply overwrite earlier ones.
                const double shade = 0.6 + 0.4 * n.fbm(x * 0.05, y * 0.05, 4) - 0.25 * std::fabs(v)
                    + (std::fabs(v) < 0.06 ? 0.25 : 0.0);
                std::uint8_t* p = &img.rgba[(std::size_t(y) * size + x) * 4];
                p[0] = clamp8(shade * (40 + 80 * hue));
                p[1] = clamp8(shade * (110 + 90 * (1 - hue)));
                p[2] = clamp8(shade * 35);
                p[3] = 255;
            }
        }
    }
    return img;
}

// Keeps the photo colours and replaces alpha with a left-to-right ramp, dimmed by noise: at the
// middle column it lies between about 89 and 125.
dds::RgbaImage alphaGradient(std::uint32_t size, std::uint32_t seed)
{
    auto img = photoLike(size, seed);
    Noise n(seed + 7);
    for (std::uint32_t y = 0; y < size; ++y)
        for (std::uint32_t x = 0; x < size; ++x)
            img.rgba[(std::size_t(y) * size + x) * 4 + 3]
                = clamp8(255.0 * x / size * (0.7 + 0.3 * n.fbm(x * 4.0 / size, y * 4.0 / size, 3)));
    return img;
}

dds::RgbaImage edgesAndText(std::uint32_t size, std::uint32_t seed)
{
    Rng r { seed };
    auto img = blank(size);
    // Bounds are half-open and clipped to the image, so a rectangle of zero width or height draws
    // nothing. Alpha stays 255.
    auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t cr, std::uint8_t cg, std::uint8_t cb) {
        for (int y = std::max(0, y0); y < std::min<int>(int(size), y1); ++y)
            for (int x = std::max(0, x0); x < std::min<int>(int(size), x1); ++x) {
                std::uint8_t* p = &img.rgba[(std::size_t(y) * size + x) * 4];
                p[0] = cr;
                p[1] = cg;
                p[2] = cb;
            }
    };
    for (int i = 0; i < int(size / 16); ++i) {
        const int x = int(r.unit() * size), y = int(r.unit() * size);
        fill(x, y, x + int(r.unit() * size / 6), y + int(r.unit() * size / 6), std::uint8_t(r.next()),
            std::uint8_t(r.next()), std::uint8_t(r.next()));
    }
    for (int i = 0; i < int(size / 8); ++i) {
        const int x = int(r.unit() * size), y = int(r.unit() * size);
        // Odd turns draw black vertical bars and even turns white horizontal ones, 1 to 3 pixels
        // thick.
        if (i % 2)
            fill(x, y, x + 1 + int(r.next() % 3), y + int(size / 4), 0, 0, 0);
        else
            fill(x, y, x + int(size / 4), y + 1 + int(r.next() % 3), 255, 255, 255);
    }
    // Rows of 5x7 glyphs from random bit patterns, black on light panels.
    for (std::uint32_t row = 0; row + 12 < size; row += 40) {
        fill(0, int(row), int(size), int(row + 11), 235, 230, 215);
        for (std::uint32_t col = 2; col + 6 < size; col += 7) {
            const std::uint32_t glyph = r.next();
            if ((glyph & 15) == 0)
                continue; // a space
            // A glyph has 35 cells but next() supplies 31 bits, so the last four cells reuse bits
            // 0 to 3.
            for (int gy = 0; gy < 7; ++gy)
                for (int gx = 0; gx < 5; ++gx)
                    if ((glyph >> ((gy * 5 + gx) % 31)) & 1)
                        fill(int(col) + gx, int(row) + 2 + gy, int(col) + gx + 1, int(row) + 3 + gy, 20, 20,
                            30);
        }
    }
    return img;
}

} // namespace

dds::RgbaImage photoLike(std::uint32_t size, std::uint32_t seed)
{
    // Separate seeds give brightness and the two colour shifts unrelated patterns, so the channels
    // do not just follow one another.
    Noise a(seed), b(seed * 3 + 1), c(seed * 7 + 2);
    auto img = blank(size);
    const double scale = 6.0 / size;
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            const double l = a.fbm(x * scale, y * scale, 9);
            const double u = b.fbm(x * scale * 0.7, y * scale * 0.7, 5) - 0.5;
            const double v = c.fbm(x * scale * 0.5, y * scale * 0.5, 4) - 0.5;
            // Soft lighting plus grain, the way a photo of a surface looks.
            const double grain = (a.at(x * 0.9, y * 0.9) - 0.5) * 0.08;
            std::uint8_t* p = &img.rgba[(std::size_t(y) * size + x) * 4];
            p[0] = clamp8((l + 0.9 * u + grain) * 300 - 20);
            p[1] = clamp8((l - 0.3 * u - 0.3 * v + grain) * 290 - 15);
            p[2] = clamp8((l + 1.1 * v + grain) * 280 - 25);
        }
    }
    return img;
}

std::vector<BenchImage> makeBenchImages(bool quick)
{
    // Only the quick set's small size, 256, passes the width limit that the benchmark sets for
    // external programs.
    const std::uint32_t big = quick ? 512 : 2048, small = quick ? 256 : 1024;
    std::vector<BenchImage> out;
    out.push_back({ "photo-" + std::to_string(big), photoLike(big, 11), false });
    out.push_back({ "normalmap-" + std::to_string(small), normalMap(small, 5), false });
    out.push_back({ "foliage-" + std::to_string(big), foliage(big, 3), true });
    out.push_back({ "alphagrad-" + std::to_string(small), alphaGradient(small, 9), true });
    out.push_back({ "edges-text-" + std::to_string(big), edgesAndText(big, 4), false });
    out.push_back({ "photo2-" + std::to_string(small), photoLike(small, 23), false });
    return out;
}

} // namespace qrvl::bench
