/*
 * Copies text byte by byte, read as unsigned so that 0x80 to 0x9f compare as such; byte 0x1b
 * becomes the four characters \x1b.
 */
#include "core/printable.h"

#include <cstdio>

namespace core {

std::string printable(std::string_view text, std::size_t most) {
  std::string out;
  for (const unsigned char c : text.substr(0, most)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace core
