#pragma once

#include <string>

#include "platform/error.h"

namespace update {

inline constexpr const char* disk_full_message =
    "Недостаточно места на диске. Освободите место и повторите обновление.";

// The text a file, memory-map, client or transfer error of the self-update shows: the
// disk-space text when a full disk (ENOSPC, EDQUOT) is anywhere in the chain, else the
// outermost error's own text.
std::string update_error_message(const platform::Error& error);

// The same for a bare system error number.
std::string errno_text(int err);

} // namespace update
