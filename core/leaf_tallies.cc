#include "core/leaf_tallies.h"

#include <algorithm>

namespace core {

void LeafTallies::make(std::size_t leaves, const RunParameters& p) {
  // Values are drawn below D (0 and 1 give constant columns, 0 or 1). Past a few hundred
  // values, or a megabyte, the tallies take more memory than counting by key saves time.
  constexpr std::size_t kMaxWidth = 256;
  constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
  const std::size_t width = std::max<std::size_t>(p.domainSize, 2);
  const std::size_t count = leaves * 4 * width;
  if (width > kMaxWidth || count * sizeof(std::uint16_t) > kMaxBytes) return;
  charge_.grow(count * sizeof(std::uint16_t));
  counts_.assign(count, 0);
  width_ = static_cast<std::uint32_t>(width);
}

}  // namespace core
