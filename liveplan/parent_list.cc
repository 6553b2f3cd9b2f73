#include "liveplan/parent_list.h"

#include <algorithm>

namespace liveplan {

void LinkPool::grow() {
  // Chunks double, so a long run makes few of them.
  const std::size_t n = chunks_.empty() ? 256 : 256u << std::min<std::size_t>(chunks_.size(), 12);
  charge_.grow(n * sizeof(ParentLink));
  chunks_.push_back(std::make_unique<ParentLink[]>(n));
  ParentLink* chunk = chunks_.back().get();
  for (std::size_t i = 0; i < n; ++i) chunk[i].next = i + 1 < n ? &chunk[i + 1] : free_;
  free_ = chunk;
}

}  // namespace liveplan
