// Draws the Velmorinth mark: an accent "V" on a dark rounded square, at any size, with
// 8 × 8 supersampling. The output is byte-for-byte reproducible (no time or text chunks).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <png.h>

namespace {

// Coordinates are fractions of the image side, so the same shapes serve every pixel size.
struct Point {
    double x;
    double y;
};

// All four channels, alpha included, run from 0 to 255 and stay fractional until render rounds
// them to bytes.
struct Rgba {
    double r, g, b, a;
};

// The "V", in unit coordinates of the square (y down).
constexpr std::array<Point, 7> mark = {{
    {0.215, 0.255}, {0.365, 0.255}, {0.500, 0.585}, {0.635, 0.255},
    {0.785, 0.255}, {0.565, 0.765}, {0.435, 0.765},
}};

// Even-odd test: each edge crossed by a ray running right from p flips the answer. At y = 0.3 the
// edges lie near x = 0.234, 0.383, 0.617 and 0.766, so x = 0.3 has three to its right and is
// inside, while x = 0.5, in the notch, has two and is outside.
bool inside_polygon(Point p) {
    bool in = false;
    // j trails i and starts at the last point, which brings in the closing edge.
    for (std::size_t i = 0, j = mark.size() - 1; i < mark.size(); j = i++) {
        const Point a = mark[i];
        const Point b = mark[j];
        // The first test must stay first: it drops horizontal edges, for which the division would
        // be by zero.
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
            in = !in;
        }
    }
    return in;
}

// Finds the nearest point of an inner square (0.245 to 0.755) and accepts p within one radius of
// it. Only near the corners do both axes differ: (0.05, 0.05) is about 0.276 away and falls
// outside, while (0.5, 0.04) is 0.205 away and is inside.
bool inside_rounded_square(Point p) {
    constexpr double lo = 0.035;
    constexpr double hi = 0.965;
    constexpr double radius = 0.21;
    if (p.x < lo || p.x > hi || p.y < lo || p.y > hi) {
        return false;
    }
    const double cx = std::clamp(p.x, lo + radius, hi - radius);
    const double cy = std::clamp(p.y, lo + radius, hi - radius);
    return (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) <= radius * radius;
}

// t is not limited here; the callers keep it within 0 to 1.
Rgba lerp(Rgba a, Rgba b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Colour of one sample point, straight alpha.
Rgba sample(Point p) {
    if (!inside_rounded_square(p)) {
        return {0, 0, 0, 0};
    }
    // Runs along the diagonal, from 0 at the top left to 1 at the bottom right.
    const double t = std::clamp((p.x + p.y) / 2.0, 0.0, 1.0);
    if (inside_polygon(p)) {
        // Accent, warmer at the top.
        return lerp({255, 138, 76, 255}, {255, 107, 44, 255}, std::clamp((p.y - 0.25) / 0.5, 0.0, 1.0));
    }
    // Dark tile with a faint ember glow in the upper right.
    Rgba base = lerp({27, 30, 36, 255}, {13, 15, 17, 255}, t);
    const double dx = p.x - 0.75;
    const double dy = p.y - 0.2;
    // Strongest at (0.75, 0.2) with 0.35, fading linearly to nothing at a distance of 0.6;
    // halfway, at 0.3, it is 0.175.
    const double glow = std::max(0.0, 1.0 - std::sqrt(dx * dx + dy * dy) / 0.6) * 0.35;
    return lerp(base, {67, 33, 21, 255}, glow);
}

// Returns rows from top to bottom, four bytes a pixel with straight alpha and no padding, the
// layout encode_png reads.
std::vector<std::uint8_t> render(int size) {
    constexpr int ss = 8;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < ss; ++sy) {
                for (int sx = 0; sx < ss; ++sx) {
                    // The added 0.5 puts each sample at the centre of its subcell, so the grid is
                    // symmetric within the pixel.
                    const Point p{(x + (sx + 0.5) / ss) / size, (y + (sy + 0.5) / ss) / size};
                    const Rgba c = sample(p);
                    // Premultiplied, so edges blend to the colour, not to black.
                    r += c.r * c.a / 255.0;
                    g += c.g * c.a / 255.0;
                    b += c.b * c.a / 255.0;
                    a += c.a;
                }
            }
            const double n = ss * ss;
            const std::size_t at = (static_cast<std::size_t>(y) * size + x) * 4;
            const double alpha = a / n;
            // Divides the coverage back out to get straight alpha. If 32 of 64 samples are opaque
            // with red 200, the mean is 100 and alpha 127.5, so 100 * 255 / 127.5 restores 200. A
            // fully transparent pixel gives 0 instead of dividing by zero.
            const auto channel = [&](double premul) {
                return static_cast<std::uint8_t>(alpha > 0 ? std::lround(std::clamp(premul / n * 255.0 / alpha, 0.0, 255.0)) : 0);
            };
            pixels[at] = channel(r);
            pixels[at + 1] = channel(g);
            pixels[at + 2] = channel(b);
            pixels[at + 3] = static_cast<std::uint8_t>(std::lround(alpha));
        }
    }
    return pixels;
}

using Bytes = std::vector<std::uint8_t>;

Bytes encode_png(int size, const Bytes& pixels) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so this must be set before the calls below.
    // The empty result makes save fail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // libpng hands over its output in pieces, which are appended to out in memory.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            auto* buffer = static_cast<Bytes*>(png_get_io_ptr(p));
            buffer->insert(buffer->end(), data, data + length);
        },
        nullptr);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < size; ++y) {
        png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * size * 4);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Lowest byte first: 32 in two bytes becomes 32, 0. At most four bytes fit the 32-bit value.
void put_le(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void put_be(Bytes& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Windows icon: a directory of PNG-compressed images (a width or height of 256 is written as 0).
Bytes ico(const std::vector<std::pair<int, Bytes>>& images) {
    Bytes out;
    put_le(out, 0, 2);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint32_t>(images.size()), 2);
    // Image data starts after the 6-byte header and 16 bytes per directory entry, so at 70 for
    // four images.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& [size, png] : images) {
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        out.push_back(0); // no palette
        out.push_back(0);
        put_le(out, 1, 2);  // colour planes
        put_le(out, 32, 2); // bits per pixel
        put_le(out, static_cast<std::uint32_t>(png.size()), 4);
        put_le(out, offset, 4);
        offset += static_cast<std::uint32_t>(png.size());
    }
    // Must keep the order of the directory loop, since the offsets written there assume it.
    for (const auto& [size, png] : images) {
        out.insert(out.end(), png.begin(), png.end());
    }
    return out;
}

// macOS icon: big-endian chunks of PNG images, tagged by their pixel size.
Bytes icns(const std::vector<std::pair<const char*, Bytes>>& images) {
    Bytes body;
    for (const auto& [type, png] : images) {
        // Copies exactly four characters, so each tag must have that length; the terminator is
        // left out.
        body.insert(body.end(), type, type + 4);
        // The length counts the chunk's own 8 bytes of tag and length, as does the file's total
        // below.
        put_be(body, static_cast<std::uint32_t>(png.size() + 8));
        body.insert(body.end(), png.begin(), png.end());
    }
    Bytes out = {'i', 'c', 'n', 's'};
    put_be(out, static_cast<std::uint32_t>(body.size() + 8));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool save(const std::string& path, const Bytes& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::perror(path.c_str());
        return false;
    }
    const bool written = !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first so the file is closed even after a failed write; buffered data may also
    // fail only at this point.
    return std::fclose(file) == 0 && written;
}

} // namespace

// Both folders must exist already, as save does not create them.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: logo_generator <public dir> <icons dir>\n");
        return 2;
    }
    const std::string public_dir = argv[1];
    const std::string icons_dir = argv[2];
    const Bytes png32 = encode_png(32, render(32));
    const Bytes png64 = encode_png(64, render(64));
    const Bytes png128 = encode_png(128, render(128));
    const Bytes png256 = encode_png(256, render(256));
    // The chain stops at the first failure, leaving the later files unwritten.
    const bool ok = save(public_dir + "/velmorinth-logo.png", png256) && save(icons_dir + "/32x32.png", png32) &&
                    save(icons_dir + "/128x128.png", png128) && save(icons_dir + "/128x128@2x.png", png256) &&
                    save(icons_dir + "/icon.ico", ico({{32, png32}, {64, png64}, {128, png128}, {256, png256}})) &&
                    save(icons_dir + "/icon.icns", icns({{"ic07", png128}, {"ic08", png256}, {"ic11", png64}}));
    return ok ? 0 : 1;
}
