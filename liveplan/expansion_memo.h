// The expansion of every prefix expanded so far, kept so that expanding it again makes its joins
// from a list instead of searching the graph: the search looks only at the prefix and the graph,
// and neither ever changes. A prefix whose operator is released and made again expands again
// every time its left input refills, so most expansions are repeats.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cn/tuple_set_graph.h"
#include "core/memory_budget.h"
#include "core/partial_result.h"

namespace liveplan {

// Names a prefix: a leaf's is its node; a join's is its entry among its left's extensions.
using PrefixId = std::uint32_t;

// One join an expansion makes, which is also the prefix that join stands for.
struct Extension {
  core::JoinKey key;  // key.pos: the slot extended
  cn::NodeId node;    // the new slot's tuple set
  // This prefix's own extensions are entries [first, first + count) once it was expanded;
  // ExpansionMemo::kUnexpanded before, kComplete when it covers all keywords and so never
  // expands (its operator feeds the sink).
  std::uint32_t first;
  std::uint32_t count;

  bool isComplete() const;
};

class ExpansionMemo {
 public:
  static constexpr std::uint32_t kUnexpanded = UINT32_MAX;
  static constexpr std::uint32_t kComplete = UINT32_MAX - 1;

  // Prefixes 0 to nodeCount - 1 are the leaves', none expanded yet.
  explicit ExpansionMemo(int nodeCount);
  ExpansionMemo(const ExpansionMemo&) = delete;
  ExpansionMemo& operator=(const ExpansionMemo&) = delete;

  const Extension& prefix(PrefixId p) const { return entries_[p]; }
  bool isExpanded(PrefixId p) const { return entries_[p].first != kUnexpanded; }
  // p's extensions, in the order their joins are made; the first is prefix id first.
  // Valid until the next record.
  std::span<const Extension> extensions(const Extension& p) const {
    return {entries_.data() + p.first, p.count};
  }

  // Asks for the start of p's extensions, when p was expanded, ahead of its next expansion.
  void prefetch(PrefixId p) const {
    const std::uint32_t first = entries_[p].first;
    if (first < kComplete) __builtin_prefetch(entries_.data() + first);
  }

  // What a search found, filled by the search of one expansion and read by record.
  std::vector<Extension>& found() { return found_; }
  // Keeps found() as p's extensions, or p as complete.
  // REQUIRES: !isExpanded(p); found() is empty when p is complete.
  void record(PrefixId p, bool complete);

 private:
  core::MemoryCharge charge_;  // for entries_; found_ holds one expansion's joins at most
  std::vector<Extension> entries_;
  std::vector<Extension> found_;
};

inline bool Extension::isComplete() const { return first == ExpansionMemo::kComplete; }

}  // namespace liveplan
