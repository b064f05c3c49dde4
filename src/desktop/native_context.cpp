#include "desktop/native_context.h"

#include <cstdio>
#include <cstdlib>

namespace desktop {

const NativeContext& native_context_state(const shell::App& app) {
    auto context = app.try_state<NativeContext>();
    if (!context) {
        std::fputs("NativeContext read before it was registered\n", stderr);
        std::abort();
    }
    // Managed states live as long as the application, so the reference stays valid.
    return *context;
}

} // namespace desktop
