// What the liveplan tests share: a plan over hand-made tuples, prefixes as records, and a
// census of the joins reachable from the leaves.
#pragma once

#include <deque>
#include <string>
#include <unordered_map>

#include "cn/cn_records.h"
#include "core/core.h"
#include "liveplan/live_plan.h"
#include "tests/test_support.h"

namespace live_testing {

// The prefix an operator stands for: its left chain down to the root leaf.
inline cn::CnRecord prefixOf(const liveplan::LivePlan& plan, const liveplan::Operator* op) {
  cn::CnRecord r;
  for (; !op->isLeaf(); op = op->left) {
    const auto* j = static_cast<const liveplan::JoinOperator*>(op);
    const cn::TupleSetNode& n = plan.graph().node(j->rightLeaf().node());
    r.insert(r.begin(), {n.stream, n.keywordSet, j->parentPos()});
  }
  const cn::TupleSetNode& root =
      plan.graph().node(static_cast<const liveplan::LeafOperator*>(op)->node());
  r.insert(r.begin(), {root.stream, root.keywordSet, -1});
  return r;
}

inline std::string text(const cn::CnRecord& r) {
  std::string s = "[";
  for (const auto& slot : r) {
    if (s.size() > 1) s += ' ';
    s += '(' + std::to_string(slot.stream) + ',' + std::to_string(slot.keywordSet) + ',' +
         std::to_string(slot.parent) + ')';
  }
  return s + ']';
}

inline std::vector<liveplan::Operator*> parentsOf(const liveplan::Operator& op) {
  std::vector<liveplan::Operator*> out;
  for (std::uint32_t i = 0; i < op.parents.size(); ++i) {
    if (!op.parents[i].isRemoved()) out.push_back(op.parents[i].op);
  }
  return out;
}

// A plan fed by hand: tuples are made here, not by the generator, and arrive at core.now.
class HandFed {
 public:
  explicit HandFed(const std::string& values) : core(testing_support::params(values)), plan(core) {}

  // A tuple of stream s in tuple set x with columns 0 and 1 given (a child stream joins its
  // parent on its column 0 against the parent's column 1 for the first child).
  const core::Tuple* arrive(int s, core::KeywordSet x, std::uint16_t c0, std::uint16_t c1) {
    core::Tuple& t = tuples_.emplace_back();
    t = core::Tuple{{c0, c1, 0, 0}, x, core.now};
    core::ResultBuffer r(core.params.Tmax);
    r.initFromTuple(&t, core.params.windowTicks);
    plan.leaf(s, x).process(false, r.view());
    return &t;
  }
  void expire(int s, core::KeywordSet x) { plan.leaf(s, x).expire(); }

  core::Core core;
  liveplan::LivePlan plan;

 private:
  std::deque<core::Tuple> tuples_;  // stable addresses
};

// The joins reachable from the leaves' parent lists, and every fault of their links.
struct Census {
  std::size_t joins = 0;
  long links = 0;  // links in all lists
  std::vector<std::string> faults;
};

inline Census takeCensus(liveplan::LivePlan& plan) {
  using liveplan::Operator;
  Census c;
  const int n = plan.core().params.streamCount;
  const int sets = 1 << plan.core().params.keywordCount;
  std::unordered_map<const Operator*, bool> seen;
  std::vector<Operator*> todo;
  auto visit = [&](const Operator& op) {
    for (Operator* p : parentsOf(op)) {
      ++c.links;
      if (p != &plan.sink() && !seen[p]) {
        seen[p] = true;
        todo.push_back(p);
      }
    }
  };
  for (int s = 0; s < n; ++s) {
    for (int x = 0; x < sets; ++x) {
      liveplan::LeafOperator& leaf = plan.leaf(s, static_cast<core::KeywordSet>(x));
      visit(leaf);
      if (!leaf.store.isEmpty()) continue;
      for (Operator* p : parentsOf(leaf)) {
        if (p == &plan.sink() || p->left == &leaf) {
          c.faults.push_back("empty leaf " + std::to_string(s) + "," + std::to_string(x) +
                             " keeps a sink link or a join built on it");
        }
      }
    }
  }
  while (!todo.empty()) {
    Operator* j = todo.back();
    todo.pop_back();
    visit(*j);
  }
  c.joins = seen.size();
  for (const auto& [j, unused] : seen) {
    const std::string name = text(prefixOf(plan, j));
    if (!j->left->isLeaf() && !seen.count(j->left)) c.faults.push_back(name + ": left not live");
    for (const Operator* input : {j->left, j->right}) {
      int k = 0;
      for (const Operator* p : parentsOf(*input)) k += p == j;
      if (k != 1) c.faults.push_back(name + " linked " + std::to_string(k) + " times in an input");
      // Where the join keeps its expiry and from where it is removed.
      const std::uint32_t i =
          static_cast<const liveplan::JoinOperator*>(j)->linkIndex(input == j->left);
      if (i >= input->parents.size() || input->parents[i].op != j) {
        c.faults.push_back(name + " keeps a wrong index of its link in an input");
      }
    }
  }
  return c;
}

}  // namespace live_testing
