// Build-time packer of the embedded page files.
//
//   asset_packer assets <public dir> <output.cpp>
//       every file, sorted by path, Brotli-compressed (quality 11, standard window), with the
//       CSP hash source of every .js file and an empty page entry for every .html file
//   asset_packer icon <logo.png> <output.cpp>
//       the 32 × 32 opaque RGBA window icon, box-filtered from the logo over the window colour
//
// Outputs are rewritten only when their text changes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <png.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "asset_packer: %s\n", text.c_str());
    std::exit(1);
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(fmt::format("cannot open {}", path.string()));
    }
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_if_changed(const fs::path& path, const std::string& text) {
    {
        std::ifstream existing(path, std::ios::binary);
        const std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
        if (existing && old == text) {
            return;
        }
    }
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    // Written aside and renamed, so a failed run never leaves half a file that looks up to date.
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            fail(fmt::format("cannot write {}", temporary.string()));
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        fail(fmt::format("cannot write {}: {}", path.string(), error.message()));
    }
}

Bytes brotli(const Bytes& plain) {
    Bytes out(BrotliEncoderMaxCompressedSize(plain.size()));
    std::size_t size = out.size();
    if (out.empty() || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                              plain.size(), plain.data(), &size, out.data())) {
        fail("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

// "'sha256-<base64>'", the CSP source form of a script's digest.
std::string csp_sha256(const Bytes& data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr)) {
        fail("SHA-256 failed");
    }
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(text.data()), written));
}

std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            out += fmt::format("\\{:03o}", c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

void byte_array(std::ostringstream& out, const std::string& name, const Bytes& bytes) {
    out << "alignas(16) constexpr std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(bytes[i]) << ',';
    }
    if (bytes.empty()) {
        out << "0"; // a zero-length array is not C++; the span below still says 0 bytes
    }
    out << "\n};\n";
}

int pack_assets(const fs::path& root, const fs::path& output) {
    struct Entry {
        std::string path;
        Bytes stored;
    };
    std::vector<Entry> entries;
    std::vector<std::string> scripts;
    std::vector<std::string> pages;
    std::vector<std::pair<std::string, Bytes>> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto& item = *it;
        // Hidden files and folders (editor swap files, VCS data) are not part of the interface.
        if (item.path().filename().string().starts_with('.')) {
            if (item.is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (item.is_regular_file()) {
            files.emplace_back("/" + fs::relative(item.path(), root).generic_string(), read_file(item.path()));
        }
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [path, plain] : files) {
        if (path.ends_with(".js")) {
            scripts.push_back(csp_sha256(plain));
        } else if (path.ends_with(".html")) {
            pages.push_back(path);
        }
        entries.push_back({path, brotli(plain)});
    }

    std::ostringstream out;
    out << "// Generated by asset_packer from launcher-dist/public; do not edit.\n"
           "#include \"context/asset_table.h\"\n\n#include <cstdint>\n\n"
           "namespace context {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        byte_array(out, fmt::format("stored_{}", i), entries[i].stored);
    }
    out << "\nconstexpr EmbeddedAsset assets[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "    {" << literal(entries[i].path) << ", std::span<const std::uint8_t>(stored_" << i << ", "
            << entries[i].stored.size() << ")},\n";
    }
    if (entries.empty()) {
        out << "    {\"\", {}},\n";
    }
    out << "};\n\nconstexpr shell::CspHashSource global_hashes[] = {\n";
    for (const auto& source : scripts) {
        out << "    {shell::CspHashSource::Kind::Script, " << literal(source) << "},\n";
    }
    if (scripts.empty()) {
        out << "    {shell::CspHashSource::Kind::Script, \"\"},\n";
    }
    out << "};\n\n"
           "// Neither page has inline code, so each lists no source of its own.\n"
           "constexpr std::pair<std::string_view, std::span<const shell::CspHashSource>> page_hashes[] = {\n";
    for (const auto& page : pages) {
        out << "    {" << literal(page) << ", {}},\n";
    }
    if (pages.empty()) {
        out << "    {\"\", {}},\n";
    }
    out << "};\n\n} // namespace\n\n"
           "EmbeddedAssetTable embedded_asset_table() {\n"
        << "    return {std::span(assets).first(" << entries.size() << "), std::span(global_hashes).first("
        << scripts.size() << "), std::span(page_hashes).first(" << pages.size() << ")};\n"
        << "}\n\n} // namespace context\n";
    write_if_changed(output, out.str());
    return 0;
}

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
};

Image read_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        fail(fmt::format("{}: {}", path.string(), image.message));
    }
    image.format = PNG_FORMAT_RGBA;
    Image out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        fail(fmt::format("{}: {}", path.string(), image.message));
    }
    return out;
}

int render_icon(const fs::path& logo_path, const fs::path& output) {
    constexpr std::uint32_t size = 32;
    // The windows' own background (#0d0f11): the icon's transparent corners take its colour.
    constexpr std::array<double, 3> background = {13, 15, 17};
    const Image logo = read_png(logo_path);
    if (logo.width != logo.height || logo.width % size != 0) {
        fail(fmt::format("{}: the logo must be square with a side that is a multiple of {}", logo_path.string(), size));
    }
    const std::uint32_t factor = logo.width / size;
    Bytes icon(size * size * 4);
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            std::array<double, 3> premul{};
            double alpha = 0;
            for (std::uint32_t sy = 0; sy < factor; ++sy) {
                for (std::uint32_t sx = 0; sx < factor; ++sx) {
                    const std::size_t at = ((y * factor + sy) * logo.width + x * factor + sx) * 4;
                    const double a = logo.rgba[at + 3] / 255.0;
                    for (int c = 0; c < 3; ++c) {
                        premul[c] += logo.rgba[at + c] * a;
                    }
                    alpha += a;
                }
            }
            const double n = factor * factor;
            const std::size_t at = (y * size + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const double value = premul[c] / n + background[c] * (1.0 - alpha / n);
                icon[at + c] = static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
            }
            icon[at + 3] = 255;
        }
    }
    std::ostringstream out;
    out << "// Generated by asset_packer from the logo; do not edit.\n"
           "#include \"context/default_icon.h\"\n\nnamespace context {\nnamespace {\n\n";
    byte_array(out, "pixels", icon);
    out << "\n} // namespace\n\n"
           "std::span<const std::uint8_t, default_icon_bytes> default_icon_rgba() {\n"
           "    return std::span<const std::uint8_t, default_icon_bytes>(pixels, default_icon_bytes);\n"
           "}\n\n} // namespace context\n";
    write_if_changed(output, out.str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "assets") {
        return pack_assets(argv[2], argv[3]);
    }
    if (argc == 4 && std::string_view(argv[1]) == "icon") {
        return render_icon(argv[2], argv[3]);
    }
    std::fprintf(stderr, "usage: asset_packer assets <public dir> <output.cpp> | icon <logo.png> <output.cpp>\n");
    return 2;
}
