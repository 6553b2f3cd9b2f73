// Text from outside (values, variables, files) as a message may show it on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The first `most` bytes of text with control bytes (below 0x20, 0x7f, 0x80 to 0x9f) written as
// \xNN, so that input cannot send escape sequences to the console.
std::string printable(std::string_view text, std::size_t most = 32);

}  // namespace core
