/*
 * Stores each prefix's extensions in the unit sequence and finds duplicates through two hash
 * tables. Recording a prefix turns its found extensions into codes by way of the triple table,
 * then either writes a list of its own or, when every extension is complete, looks for an equal
 * list already stored. The prefix's word is then set to where that list starts. Both tables use
 * linear probing, hold indices rather than data, and are rebuilt from what they index when they
 * grow.
 */
#include "liveplan/expansion_memo.h"

#include <algorithm>

namespace liveplan {

namespace {

constexpr std::size_t kChunkUnits = std::size_t{1} << ExpansionMemo::kChunkShift;

// The product carries its mixing upwards, so the tables take their slot from bit 32 on, not from
// the low bits.
std::uint64_t mixIn(std::uint64_t h, std::uint64_t c) { return (h ^ c) * 0x9E3779B97F4A7C15ull; }

// The fields don't overlap: complete is bit 0, the columns start at bits 1 and 9, pos at 17 and
// the node at 33. With pos 2, columns 1 and 3 and complete set, k is 262144 + 512 + 6 + 1 =
// 262663.
std::uint64_t hashOf(const Extension& e) {
  const std::uint64_t k = std::uint64_t{e.key.pos} << 17 | std::uint64_t{e.key.leftColumn} << 9 |
                          std::uint64_t{e.key.rightColumn} << 1 | (e.complete ? 1u : 0u);
  return mixIn(std::uint64_t{static_cast<std::uint32_t>(e.node)} << 33, k);
}

}  // namespace

ExpansionMemo::ExpansionMemo(int nodeCount) {
  for (int n = 0; n < nodeCount; ++n) appendWord(kUnexpanded);
}

void ExpansionMemo::append(std::uint16_t u) {
  // A multiple of the chunk size means that every chunk is full, or that there is none yet.
  if ((size_ & kChunkMask) == 0) {
    charge_.grow(kChunkUnits * sizeof(std::uint16_t));
    chunks_.push_back(std::make_unique_for_overwrite<std::uint16_t[]>(kChunkUnits));
  }
  unit(size_++) = u;
}

void ExpansionMemo::setWord(std::uint32_t i, std::uint32_t w) {
  unit(i) = static_cast<std::uint16_t>(w);
  unit(i + 1) = static_cast<std::uint16_t>(w >> 16);
}

void ExpansionMemo::record(PrefixId p, bool complete) {
  if (complete) {
    setWord(p, kComplete);
    return;
  }
  if (found_.empty()) {
    setWord(p, kBarren);
    return;
  }
  // Unit indices stay below the markers (a length or an extension takes four units at most):
  // a run past that is out of the memo's reach, as it would be of memory.
  if (found_.size() >= (kBarren - size_) / 4) core::throwOutOfMemory(core::kNoMemoryLimit);
  codes_.clear();
  bool allComplete = true;
  for (const Extension& e : found_) {
    codes_.push_back(intern(e));
    allComplete = allComplete && e.complete;
  }
  // Only such lists can be shared: an incomplete extension's word is set later for its own prefix.
  if (allComplete) {
    setWord(p, internCompleteList());
    return;
  }
  // Interning appended no units, so size_ is still where the list will start. At 100, codes 5
  // (incomplete) and 7 (complete) give 2, 5, two units of word, 7 in units 100 to 104.
  setWord(p, size_);
  appendNumber(static_cast<std::uint32_t>(codes_.size()));
  for (std::size_t k = 0; k < codes_.size(); ++k) {
    appendNumber(codes_[k]);
    if (!found_[k].complete) appendWord(kUnexpanded);
  }
}

std::uint32_t ExpansionMemo::internCompleteList() {
  // At most half the slots are taken, so a probe always reaches a free one.
  if (2 * (sharedLists_ + 1) > listSlots_.size()) growListSlots();
  const std::size_t mask = listSlots_.size() - 1;
  // Must hash as hashOfList does, or lists would be lost when the table grows.
  std::uint64_t h = codes_.size();
  for (const std::uint32_t c : codes_) h = mixIn(h, c);
  for (std::size_t s = h >> 32 & mask;; s = (s + 1) & mask) {
    const std::uint32_t first = listSlots_[s];
    if (first == 0) {
      listSlots_[s] = size_;
      ++sharedLists_;
      appendNumber(static_cast<std::uint32_t>(codes_.size()));
      for (const std::uint32_t c : codes_) appendNumber(c);
      return listSlots_[s];
    }
    if (holdsCodes(first)) return first;
  }
}

bool ExpansionMemo::holdsCodes(std::uint32_t i) const {
  if (readNumber(i) != codes_.size()) return false;
  for (const std::uint32_t c : codes_) {
    if (readNumber(i) != c) return false;
  }
  return true;
}

std::uint64_t ExpansionMemo::hashOfList(std::uint32_t i) const {
  const std::uint32_t n = readNumber(i);
  std::uint64_t h = n;
  for (std::uint32_t k = 0; k < n; ++k) h = mixIn(h, readNumber(i));
  return h;
}

void ExpansionMemo::growListSlots() {
  const std::size_t size = std::max<std::size_t>(128, 2 * listSlots_.size());
  charge_.grow((size - listSlots_.size()) * sizeof(std::uint32_t));
  std::vector<std::uint32_t> old(size, 0);
  old.swap(listSlots_);
  const std::size_t mask = size - 1;
  for (const std::uint32_t first : old) {
    if (first == 0) continue;
    std::size_t s = hashOfList(first) >> 32 & mask;
    while (listSlots_[s] != 0) s = (s + 1) & mask;
    listSlots_[s] = first;
  }
}

// 70000 becomes 37232 (4464 with the top bit set) and 2, read back as 4464 + 2 * 32768.
void ExpansionMemo::appendNumber(std::uint32_t n) {
  if (n <= kShortMask) {
    append(static_cast<std::uint16_t>(n));
  } else {
    append(static_cast<std::uint16_t>((n & kShortMask) | kLong));
    append(static_cast<std::uint16_t>(n >> kShortBits));
  }
}

std::uint32_t ExpansionMemo::intern(const Extension& e) {
  if (2 * (triples_.size() + 1) > slots_.size()) growSlots();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hashOf(e) >> 32 & mask;; s = (s + 1) & mask) {
    const std::uint32_t t = slots_[s];
    if (t != 0) {
      if (triples_[t - 1] == e) return t - 1;
      continue;
    }
    // More than a long code names would take more memory than any run has.
    if (triples_.size() == std::size_t{1} << (kShortBits + 16)) {
      core::throwOutOfMemory(core::kNoMemoryLimit);
    }
    // Capacity is grown by hand so that the charge comes before the allocation.
    if (triples_.size() == triples_.capacity()) {
      const std::size_t capacity = std::max<std::size_t>(64, 2 * triples_.capacity());
      charge_.grow((capacity - triples_.capacity()) * sizeof(Extension));
      triples_.reserve(capacity);
    }
    triples_.push_back(e);
    slots_[s] = static_cast<std::uint32_t>(triples_.size());
    return slots_[s] - 1;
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
