// Child program for the shell's tests; the first argument picks what it does:
//   package-kind  prints "package-kind=<n>", the number of the kind this program's own marker
//                 names (a copy patched by scripts/set-package-kind.sh names another)
//   restart       builds an application and restarts it, which replaces this process with
//                 $APPIMAGE when that is set
// Anything else exits with 2.
#include <cstdio>
#include <memory>
#include <string_view>

#include "shell/application.h"

namespace {

// An application with no files of its own: the restart needs no page.
class NoAssets final : public shell::AssetProvider {
public:
    std::optional<std::vector<std::uint8_t>> get(std::string_view) const override { return std::nullopt; }
    void iter(const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
    std::vector<shell::CspHashSource> csp_hashes(std::string_view) const override { return {}; }
};

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "package-kind") {
        std::printf("package-kind=%d\n", static_cast<int>(shell::marker_package_kind()));
        return 0;
    }
    if (mode == "restart") {
        shell::ApplicationContext context;
        context.assets = std::make_unique<NoAssets>();
        auto runner = shell::Builder{}.build(std::move(context));
        if (!runner) {
            std::fprintf(stderr, "cannot build the application: %s\n", runner.error().c_str());
            return 1;
        }
        runner->app().restart(); // does not return
    }
    return 2;
}
