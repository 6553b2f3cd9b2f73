#include "liveplan/expansion_memo.h"

#include <algorithm>

namespace liveplan {

ExpansionMemo::ExpansionMemo(int nodeCount)
    : charge_(core::memoryProduct(static_cast<std::uint64_t>(nodeCount), sizeof(Extension))) {
  entries_.assign(static_cast<std::size_t>(nodeCount), {{0, 0, 0}, 0, kUnexpanded, 0});
  for (std::size_t n = 0; n < entries_.size(); ++n) entries_[n].node = static_cast<cn::NodeId>(n);
}

void ExpansionMemo::record(PrefixId p, bool complete) {
  const std::size_t size = entries_.size() + found_.size();
  if (size > entries_.capacity()) {
    const std::size_t capacity = std::max(size, 2 * entries_.capacity());
    charge_.resize(core::memoryProduct(capacity, sizeof(Extension)));
    entries_.reserve(capacity);
  }
  Extension& e = entries_[p];
  e.first = complete ? kComplete : static_cast<std::uint32_t>(entries_.size());
  e.count = static_cast<std::uint32_t>(found_.size());
  entries_.insert(entries_.end(), found_.begin(), found_.end());
}

}  // namespace liveplan
