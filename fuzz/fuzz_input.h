// What a fuzz target reads from its input: a few leading bytes that pick a small setting, then
// whole numbers from the text after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : text_(reinterpret_cast<const char*>(data), size) {}

  // A value from lo to hi from the next byte. A digit within the range stands for itself, so a
  // seed spells its setting in digits; any other byte wraps into the range; no byte left: lo.
  int pick(int lo, int hi) {
    if (pos_ == text_.size()) return lo;
    const unsigned char b = static_cast<unsigned char>(text_[pos_++]);
    const unsigned offset = static_cast<unsigned char>(b - '0' - lo);
    return lo + static_cast<int>(offset % static_cast<unsigned>(hi - lo + 1));
  }

  // Skips one byte (the line end after a seed's setting).
  void skip() {
    if (pos_ < text_.size()) ++pos_;
  }

  // Everything not yet read.
  std::string_view rest() const { return text_.substr(pos_); }

  // The next whole number of the text: an optional '-' and up to nine digits; every other byte
  // separates. False when the text holds no further number.
  bool nextNumber(int* value) {
    while (pos_ < text_.size() && !isDigit(text_[pos_]) &&
           !(text_[pos_] == '-' && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]))) {
      ++pos_;
    }
    if (pos_ == text_.size()) return false;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    int v = 0;
    for (int digits = 0; pos_ < text_.size() && isDigit(text_[pos_]) && digits < 9; ++digits) {
      v = v * 10 + (text_[pos_++] - '0');
    }
    *value = negative ? -v : v;
    return true;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace fuzz
