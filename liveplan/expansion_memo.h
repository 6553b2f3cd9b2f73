// The expansion of every prefix expanded so far, kept so that expanding it again makes its joins
// from a list instead of searching the graph: the search looks only at the prefix and the graph,
// and neither ever changes. A prefix whose operator is released and made again expands again
// every time its left input refills, so most expansions are repeats.
//
// The memo is one sequence of 16-bit units, in fixed-size chunks so that growing never holds
// two copies. A prefix that may expand has a word of two units: where its list of extensions
// starts. A list is its length, then a code per extension naming its join among the distinct
// (key, node, complete) triples the run met, and right after the code of an incomplete
// extension that extension's own word; a complete extension never expands, so it takes no
// word. A length or code is one unit below 2^15 and two from there on. Lists of complete
// extensions only are shared: most prefixes one slot short of Tmax end in a list that some
// other prefix had already.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cn/tuple_set_graph.h"
#include "core/memory_budget.h"
#include "core/partial_result.h"

namespace liveplan {

// Names a prefix by the first unit of its word: a leaf's is leafPrefix(node); a join's lies in
// its left's list. A complete join has no word: its id is its code's, never asked for.
using PrefixId = std::uint32_t;

// One join an expansion makes, which is also the prefix that join stands for.
struct Extension {
  core::JoinKey key;  // key.pos: the slot extended
  cn::NodeId node;    // the new slot's tuple set
  bool complete;      // the prefix covers all keywords, so never expands: its join feeds the sink

  bool operator==(const Extension&) const = default;
};

class ExpansionMemo {
 public:
  // The leaves' prefixes come first, none expanded yet.
  explicit ExpansionMemo(int nodeCount);
  ExpansionMemo(const ExpansionMemo&) = delete;
  ExpansionMemo& operator=(const ExpansionMemo&) = delete;

  static PrefixId leafPrefix(cn::NodeId node) { return 2 * static_cast<PrefixId>(node); }

  bool isExpanded(PrefixId p) const { return word(p) != kUnexpanded; }
  // Only a leaf's prefix can be found complete: a complete join never expands.
  bool isComplete(PrefixId p) const { return word(p) == kComplete; }
  bool hasExtensions(PrefixId p) const { return word(p) < kBarren; }
  // REQUIRES: hasExtensions(p).
  std::uint32_t extensionCount(PrefixId p) const;
  // Calls f(id, extension) for each of p's extensions, in the order their joins are made; id is
  // the extension's own prefix id. REQUIRES: hasExtensions(p).
  template <class F>
  void forEachExtension(PrefixId p, F&& f) const;

  // Asks for the start of p's extensions, when p was expanded, ahead of its next expansion.
  void prefetch(PrefixId p) const {
    const std::uint32_t first = word(p);
    if (first < kBarren) __builtin_prefetch(&unit(first));
  }

  // What a search found, filled by the search of one expansion and read by record.
  std::vector<Extension>& found() { return found_; }
  // Keeps found() as p's extensions, or p as complete.
  // REQUIRES: !isExpanded(p); found() is empty when p is complete.
  void record(PrefixId p, bool complete);

  // Units held, the leaves' included, and distinct triples: for tests.
  std::uint32_t size() const { return size_; }
  std::uint32_t tripleCount() const { return static_cast<std::uint32_t>(triples_.size()); }

  static constexpr int kChunkShift = 13;  // 8192 units, 16 KiB a chunk
  static constexpr int kShortBits = 15;   // a one-unit length or code is below 2^15

 private:
  // A word: the first unit of its prefix's first extension once expanded, or one of:
  static constexpr std::uint32_t kUnexpanded = UINT32_MAX;
  static constexpr std::uint32_t kComplete = UINT32_MAX - 1;
  static constexpr std::uint32_t kBarren = UINT32_MAX - 2;  // expanded, and made nothing
  // A length's or code's first unit: its low 15 bits, and in bit 15 whether the next unit holds
  // its 16 high bits.
  static constexpr std::uint16_t kLong = 1u << kShortBits;
  static constexpr std::uint32_t kShortMask = kLong - 1;
  static constexpr std::uint32_t kChunkMask = (std::uint32_t{1} << kChunkShift) - 1;

  const std::uint16_t& unit(std::uint32_t i) const {
    return chunks_[i >> kChunkShift][i & kChunkMask];
  }
  std::uint16_t& unit(std::uint32_t i) { return chunks_[i >> kChunkShift][i & kChunkMask]; }
  // Its two units may lie in two chunks.
  std::uint32_t word(std::uint32_t i) const {
    return unit(i) | static_cast<std::uint32_t>(unit(i + 1)) << 16;
  }
  void setWord(std::uint32_t i, std::uint32_t w);
  // Appends a unit, adding a chunk when the last is full.
  void append(std::uint16_t u);
  void appendWord(std::uint32_t w) {
    append(static_cast<std::uint16_t>(w));
    append(static_cast<std::uint16_t>(w >> 16));
  }
  // A length or code read at units i on, which then points past it.
  std::uint32_t readNumber(std::uint32_t& i) const {
    const std::uint16_t u = unit(i++);
    if (!(u & kLong)) [[likely]] {
      return u;
    }
    return (u & kShortMask) | static_cast<std::uint32_t>(unit(i++)) << kShortBits;
  }
  void appendNumber(std::uint32_t n);
  // The index of e in triples_, added when new.
  std::uint32_t intern(const Extension& e);
  void growSlots();
  // The first unit of a list of codes_, all of complete extensions, appended when new.
  std::uint32_t internCompleteList();
  // Whether the list at unit i is codes_, all complete.
  bool holdsCodes(std::uint32_t i) const;
  std::uint64_t hashOfList(std::uint32_t i) const;
  void growListSlots();

  core::MemoryCharge charge_;  // for the chunks, triples_, slots_ and listSlots_
  std::vector<std::unique_ptr<std::uint16_t[]>> chunks_;
  std::uint32_t size_ = 0;
  // The distinct triples, in the order first met: few, so that decoding reads them from cache.
  std::vector<Extension> triples_;
  // Open addressing over triples_: an index + 1, or 0 for a free slot. Read only by record.
  std::vector<std::uint32_t> slots_;
  // Open addressing over the shared lists: a list's first unit, or 0 (a leaf's) for a free slot.
  std::vector<std::uint32_t> listSlots_;
  std::uint32_t sharedLists_ = 0;
  std::vector<Extension> found_;      // one expansion's joins at most
  std::vector<std::uint32_t> codes_;  // theirs, while record runs
};

inline std::uint32_t ExpansionMemo::extensionCount(PrefixId p) const {
  std::uint32_t i = word(p);
  return readNumber(i);
}

template <class F>
void ExpansionMemo::forEachExtension(PrefixId p, F&& f) const {
  const Extension* const triples = triples_.data();
  std::uint32_t i = word(p);
  for (std::uint32_t n = readNumber(i); n != 0; --n) {
    const Extension& e = triples[readNumber(i)];
    const PrefixId id = e.complete ? i - 1 : i;
    i = e.complete ? i : i + 2;
    f(id, e);
  }
}

}  // namespace liveplan
