#pragma once
// The generated application context, built once at start on its own thread.

#include <optional>
#include <string>

#include "context/asset_table.h"
#include "shell/context_types.h"

namespace context {

// Builds the whole context in one pass from constant data; reads nothing from disk.
shell::ApplicationContext build_app_context(EmbeddedAssetTable table);

// Runs build_app_context on the calling thread.
shell::ApplicationContext build_context_on_thread(EmbeddedAssetTable table);

// Shared by `run` and the context creation thread: the thread takes the table, leaves the
// finished context (or the text of what went wrong) here, and ends.
struct ContextJoinSlot {
    std::optional<EmbeddedAssetTable> table;
    std::optional<shell::ApplicationContext> context;
    std::optional<std::string> panic;
};

// Start routine of the context creation thread (pthread signature); `arg` is a ContextJoinSlot*.
void* context_thread_main(void* arg);

} // namespace context
