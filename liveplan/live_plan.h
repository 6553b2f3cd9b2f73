// The on-demand plan: one leaf per tuple set linked to its node of the tuple-set graph, the
// sink, the builder the expansion reuses and the memo of what it found, and the pools joins and
// parent links come from.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "cn/cn_builder.h"
#include "cn/tuple_set_graph.h"
#include "core/core.h"
#include "core/leaf_tallies.h"
#include "core/tuple.h"
#include "liveplan/expansion.h"
#include "liveplan/expansion_memo.h"
#include "liveplan/operators.h"
#include "liveplan/parent_list.h"

namespace liveplan {

class LivePlan {
 public:
  // Links the tuple-set graph: every leaf gets the node of its tuple set; the adjacency stays
  // complete for the whole run.
  explicit LivePlan(core::Core& core);
  LivePlan(const LivePlan&) = delete;
  LivePlan& operator=(const LivePlan&) = delete;

  LeafOperator& leaf(int stream, core::KeywordSet x) {
    return leaves_[core::tupleSetIndex(stream, x, keywordCount_)];
  }
  LeafOperator& leafOf(cn::NodeId node) { return leaves_[static_cast<std::size_t>(node)]; }
  SinkOperator& sink() { return sink_; }
  core::Core& core() { return *core_; }
  const cn::TupleSetGraph& graph() const { return graph_; }
  cn::CnBuilder& builder() { return builder_; }
  LinkPool& links() { return links_; }
  ExpansionMemo& memo() { return memo_; }

  // A join with no parents and an empty store, wired to its inputs (JoinOperator::wire).
  JoinOperator* makeJoin(int width, const core::JoinKey& key, Operator& left, LeafOperator& right,
                         int leftKey, bool complete, PrefixId prefix);
  // Gives a released join back to the pool. Its parents must be gone and its store empty.
  void recycle(JoinOperator* join);

  // The leaves' tallies, by node: kept in a quiet run, whose complete joins count by key.
  core::LeafTallies& tallies() { return tallies_; }

  std::uint64_t joinsCreated() const { return created_; }
  std::uint64_t joinsReleased() const { return released_; }
  std::uint64_t liveJoins() const { return created_ - released_; }

  // Called for every candidate the expansion tries, with its verdict; for tests.
  std::function<void(const cn::CnBuilder&, Verdict)> onCandidate;

 private:
  // A join from fresh storage, once no released one is left; kept out of makeJoin's way.
  [[gnu::noinline]] JoinOperator* newJoin();

  core::Core* core_;  // not owned
  int keywordCount_;
  core::MemoryCharge charge_;  // for the leaves and joins below
  cn::TupleSetGraph graph_;
  cn::CnBuilder builder_;
  ExpansionMemo memo_;
  std::deque<LeafOperator> leaves_;  // stream-major, by keyword-set value: node order
  core::LeafTallies tallies_;
  SinkOperator sink_;
  LinkPool links_;
  std::deque<JoinOperator> joinStorage_;  // stable addresses
  JoinOperator* freeJoins_ = nullptr;     // released joins, linked through their left inputs
  std::uint64_t created_ = 0;
  std::uint64_t released_ = 0;
};

}  // namespace liveplan
