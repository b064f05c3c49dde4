#pragma once

#include <string>

namespace platform {

// A random version-4 UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string new_uuid_v4();

} // namespace platform
