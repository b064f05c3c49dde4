#pragma once
// The embedded page files: packed at build time (Brotli, CSP hash sources) from launcher-dist/public.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "shell/context_types.h"

namespace context {

struct EmbeddedAsset {
    std::string_view path; // "/startup.html"
    std::span<const std::uint8_t> stored; // Brotli stream
};

// A small record of references to constant data.
struct EmbeddedAssetTable {
    std::span<const EmbeddedAsset> assets;              // sorted by path
    std::span<const shell::CspHashSource> global_hashes;
    // page path → its own hash sources (both pages have none)
    std::span<const std::pair<std::string_view, std::span<const shell::CspHashSource>>> page_hashes;
};

// The table of this build (generated data).
EmbeddedAssetTable embedded_asset_table();

// The table behind the shell's asset-provider interface.
std::unique_ptr<shell::AssetProvider> make_asset_provider(EmbeddedAssetTable table);

} // namespace context
