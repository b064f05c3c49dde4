#pragma once
// Text for the C++ sources the generators write.

#include <string>
#include <string_view>

namespace tool_support {

// A C++ string literal of `text`, with every byte outside printable ASCII escaped.
std::string literal(std::string_view text);

} // namespace tool_support
