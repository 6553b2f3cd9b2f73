#include "liveplan/parent_list.h"

namespace liveplan {

void LinkPool::grow() {
  // Chunks of one size, so that the pool holds at most one chunk beyond the most links a run
  // had at once: 10 KiB, a hundred joins' links.
  constexpr std::size_t n = 256;
  charge_.grow(n * sizeof(ParentLink));
  chunks_.push_back(std::make_unique<ParentLink[]>(n));
  ParentLink* chunk = chunks_.back().get();
  for (std::size_t i = 0; i < n; ++i) chunk[i].next = i + 1 < n ? &chunk[i + 1] : free_;
  free_ = chunk;
}

}  // namespace liveplan
