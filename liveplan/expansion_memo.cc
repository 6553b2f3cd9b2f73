#include "liveplan/expansion_memo.h"

#include <algorithm>

namespace liveplan {

namespace {

constexpr std::size_t kChunkWords = std::size_t{1} << ExpansionMemo::kChunkShift;

std::uint64_t hashOf(const Extension& e) {
  const std::uint64_t k = (std::uint64_t{e.key.pos} << 17) | (std::uint64_t{e.key.leftColumn} << 9) |
                          (std::uint64_t{e.key.rightColumn} << 1) | (e.complete ? 1u : 0u);
  return ((std::uint64_t{static_cast<std::uint32_t>(e.node)} << 33) ^ k) * 0x9E3779B97F4A7C15ull;
}

}  // namespace

ExpansionMemo::ExpansionMemo(int nodeCount) {
  for (int n = 0; n < nodeCount; ++n) append(kUnexpanded);
}

void ExpansionMemo::append(std::uint32_t w) {
  if ((size_ & kChunkMask) == 0) {
    charge_.grow(kChunkWords * sizeof(std::uint32_t));
    chunks_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(kChunkWords));
  }
  word(size_++) = w;
}

void ExpansionMemo::record(PrefixId p, bool complete) {
  if (complete) {
    word(p) = kComplete;
    return;
  }
  if (found_.empty()) {
    word(p) = kBarren;
    return;
  }
  // Word indices, and so triple indices, stay below the last bit: a run past that is out of
  // the memo's reach, as it would be of memory.
  if (2 * found_.size() > kLast - size_) core::throwOutOfMemory(core::kNoMemoryLimit);
  word(p) = size_;
  for (const Extension& e : found_) {
    append(intern(e));
    if (!e.complete) append(kUnexpanded);
  }
  // The last code is the last word or the one before it.
  const std::uint32_t last = found_.back().complete ? size_ - 1 : size_ - 2;
  word(last) |= kLast;
}

std::uint32_t ExpansionMemo::intern(const Extension& e) {
  if (2 * (triples_.size() + 1) > slots_.size()) growSlots();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hashOf(e) >> 32 & mask;; s = (s + 1) & mask) {
    const std::uint32_t t = slots_[s];
    if (t == 0) {
      if (triples_.size() == triples_.capacity()) {
        const std::size_t capacity = std::max<std::size_t>(64, 2 * triples_.capacity());
        charge_.grow((capacity - triples_.capacity()) * sizeof(Extension));
        triples_.reserve(capacity);
      }
      triples_.push_back(e);
      slots_[s] = static_cast<std::uint32_t>(triples_.size());
      return slots_[s] - 1;
    }
    if (triples_[t - 1] == e) return t - 1;
  }
}

void ExpansionMemo::growSlots() {
  const std::size_t size = std::max<std::size_t>(128, 2 * slots_.size());
  charge_.grow((size - slots_.size()) * sizeof(std::uint32_t));
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::uint32_t t = 0; t < triples_.size(); ++t) {
    std::size_t s = hashOf(triples_[t]) >> 32 & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = t + 1;
  }
}

}  // namespace liveplan
