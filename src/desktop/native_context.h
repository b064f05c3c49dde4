#pragma once

#include "desktop/bootstrap_context.h"
#include "shell/application.h"

namespace desktop {

// The registered NativeContext. Reading it before the setup hook registered it is a
// programming error that ends the process.
const NativeContext& native_context_state(const shell::App& app);

} // namespace desktop
