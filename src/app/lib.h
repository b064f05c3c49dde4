#pragma once

namespace app {
// The library entry: graphics mode, application assembly, context, event loop.
// Returns only when building the application fails.
void run();
} // namespace app
