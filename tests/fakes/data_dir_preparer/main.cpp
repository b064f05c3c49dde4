// Prepares the portable data directory given as the only argument, taking over older data
// from the per-user data root of HOME / XDG_DATA_HOME. Exit 0 on success, 1 with the error
// text on standard error otherwise.
#include <cstdio>

#include "build_settings.h"
#include "desktop/installation_paths.h"
#include "platform/data_dirs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: data_dir_preparer DATA_DIR\n", stderr);
        return 2;
    }
    auto result = desktop::prepare_data_directory(desktop::PathOrError(std::filesystem::path(argv[1])), true,
                                                  build_settings::app_identifier,
                                                  [] { return platform::user_data_root(); });
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
