/*
 * Serves the page files built into the program through the shell's AssetProvider interface. A
 * lookup finds the entry by binary search and unpacks its Brotli stream, while iteration hands out
 * the stored bytes still packed. Nothing is cached, so each lookup decodes again. The provider
 * keeps only spans, so the data behind the table must outlive it.
 */
#include "context/asset_table.h"

#include <algorithm>

#include <brotli/decode.h>

namespace context {
namespace {

// Decodes a whole Brotli stream; nothing when the stream is damaged or truncated.
std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> stored) {
    // The decoder's own destroy function is the deleter, so the state is freed on each return
    // path.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> plain;
    plain.reserve(stored.size()); // a lower bound for most files; fonts and images hardly shrink
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    while (true) {
        // With no output buffer given, the decoder keeps its output internally and
        // BrotliDecoderTakeOutput collects it on each round.
        std::size_t available_out = 0;
        const auto result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
        // Zero asks for as much output as is ready. The returned pointer is only valid until the
        // next decoder call, so the bytes are copied at once.
        std::size_t size = 0;
        const std::uint8_t* out = BrotliDecoderTakeOutput(state.get(), &size);
        plain.insert(plain.end(), out, out + size);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the entry is not what was packed.
            return available_in == 0 ? std::optional(std::move(plain)) : std::nullopt;
        }
        // The whole input was offered from the start, so a request for more means the stream is
        // cut short or empty. A request for output space goes round the loop again.
        if (result == BROTLI_DECODER_RESULT_ERROR || result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            return std::nullopt;
        }
    }
}

class EmbeddedAssets final : public shell::AssetProvider {
public:
    explicit EmbeddedAssets(EmbeddedAssetTable table) : table_(table) {}

    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
        // The search yields the first entry not less than the path: with "/a" and "/c" stored,
        // "/b" lands on "/c", and the equality test below rejects it.
        const auto found = std::lower_bound(table_.assets.begin(), table_.assets.end(), path,
                                            [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
        if (found == table_.assets.end() || found->path != path) {
            return std::nullopt;
        }
        // A damaged entry gives the caller the same empty result as an unknown path.
        return decode(found->stored);
    }

    void iter(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const override {
        for (const auto& asset : table_.assets) {
            visit(asset.path, asset.stored);
        }
    }

    std::vector<shell::CspHashSource> csp_hashes(std::string_view page_path) const override {
        std::vector<shell::CspHashSource> out(table_.global_hashes.begin(), table_.global_hashes.end());
        // Each matching record adds its sources; a page without one gets the global hashes alone.
        for (const auto& [page, sources] : table_.page_hashes) {
            if (page == page_path) {
                out.insert(out.end(), sources.begin(), sources.end());
            }
        }
        return out;
    }

private:
    EmbeddedAssetTable table_;
};

} // namespace

std::unique_ptr<shell::AssetProvider> make_asset_provider(EmbeddedAssetTable table) {
    return std::make_unique<EmbeddedAssets>(table);
}

} // namespace context
