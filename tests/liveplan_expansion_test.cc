// The on-demand expansion: which joins it makes, in which order, and that unfolding it
// everywhere reaches exactly the networks of the up-front enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/tick_loop.h"
#include "liveplan/expansion.h"
#include "tests/liveplan_fixture.h"

namespace {

using live_testing::prefixOf;
using live_testing::text;
using liveplan::LivePlan;
using liveplan::Operator;
using liveplan::Verdict;

const char* name(Verdict v) {
  switch (v) {
    case Verdict::kAccepted:
      return "accepted";
    case Verdict::kRootOrder:
      return "root order";
    case Verdict::kSize:
      return "size";
    case Verdict::kNotMinimal:
      return "not minimal";
    case Verdict::kNonCanonical:
      return "not canonical";
    case Verdict::kBeyondMinimal:
      return "beyond minimal";
  }
  return "?";
}

std::string builderText(const cn::CnBuilder& b) {
  cn::CnRecord r;
  for (int i = 0; i < b.length(); ++i) {
    const cn::TupleSetNode& n = b.graph().node(b.slot(i).node);
    r.push_back({n.stream, n.keywordSet, b.slot(i).parent});
  }
  return text(r);
}

// Expands every leaf and then every join it makes, whatever the data, depth first. Returns
// the prefixes attached to the sink.
class Unfolding {
 public:
  explicit Unfolding(LivePlan& plan) : plan_(plan) {}

  std::vector<cn::CnRecord> run() {
    const int n = plan_.core().params.streamCount;
    const int sets = 1 << plan_.core().params.keywordCount;
    for (int s = 0; s < n; ++s) {
      for (int x = 0; x < sets; ++x) expand(&plan_.leaf(s, static_cast<core::KeywordSet>(x)));
    }
    return complete_;
  }

 private:
  void expand(Operator* op) {
    // A leaf may already be the right input of joins made from other roots.
    const std::uint32_t before = op->parents.size();
    liveplan::expandParents(plan_, op);
    for (std::uint32_t i = before; i < op->parents.size(); ++i) {
      Operator* p = op->parents[i].op;
      // Links added meanwhile by deeper expansions that use this leaf as right.
      if (p != &plan_.sink() && p->left != op) continue;
      if (p == &plan_.sink()) {
        complete_.push_back(prefixOf(plan_, op));
      } else if (!p->parents.isEmpty()) {
        // A join of a complete network comes with its sink link and never expands.
        EXPECT_EQ(p->parents[0].op, &plan_.sink());
        complete_.push_back(prefixOf(plan_, p));
      } else {
        expand(p);
      }
    }
  }

  LivePlan& plan_;
  std::vector<cn::CnRecord> complete_;
};

TEST(LiveExpansion, TwoStreamsTmaxThreeTriesAndMakesTheListedJoins) {
  live_testing::HandFed f("1 1 2 0.5 2 100 3 0 0 0 0");
  std::vector<std::string> trace;
  f.plan.onCandidate = [&trace](const cn::CnBuilder& b, Verdict v) {
    trace.push_back(builderText(b) + " " + name(v));
  };
  const auto complete = Unfolding(f.plan).run();
  // Slots are (stream, keyword set, parent). Leaves without keyword 0 try nothing; (0,3)
  // and (1,3) cover both keywords alone and try nothing either.
  const std::vector<std::string> expected = {
      // The leaf (0,1).
      "[(0,1,-1) (1,0,0)] accepted",
      "[(0,1,-1) (1,1,0)] accepted",
      "[(0,1,-1) (1,2,0)] accepted",
      "[(0,1,-1) (1,3,0)] not minimal",
      // Its first join: slot 1 from the head of its list, then the root from the cell of
      // its child.
      "[(0,1,-1) (1,0,0) (0,0,1)] size",
      "[(0,1,-1) (1,0,0) (0,1,1)] size",
      "[(0,1,-1) (1,0,0) (0,2,1)] accepted",
      "[(0,1,-1) (1,0,0) (0,3,1)] not minimal",
      "[(0,1,-1) (1,0,0) (1,0,0)] size",
      "[(0,1,-1) (1,0,0) (1,1,0)] size",
      "[(0,1,-1) (1,0,0) (1,2,0)] not minimal",
      "[(0,1,-1) (1,0,0) (1,3,0)] not minimal",
      // The second join accepts nothing; the root's candidates start at its child's cell.
      "[(0,1,-1) (1,1,0) (0,0,1)] size",
      "[(0,1,-1) (1,1,0) (0,1,1)] size",
      "[(0,1,-1) (1,1,0) (0,2,1)] not minimal",
      "[(0,1,-1) (1,1,0) (0,3,1)] not minimal",
      "[(0,1,-1) (1,1,0) (1,1,0)] size",
      "[(0,1,-1) (1,1,0) (1,2,0)] not minimal",
      "[(0,1,-1) (1,1,0) (1,3,0)] not minimal",
      // The leaf (1,1): keyword-0 tuple sets of stream 0 come before it.
      "[(1,1,-1) (0,0,0)] accepted",
      "[(1,1,-1) (0,1,0)] root order",
      "[(1,1,-1) (0,2,0)] accepted",
      "[(1,1,-1) (0,3,0)] root order",
      "[(1,1,-1) (0,0,0) (1,0,1)] size",
      "[(1,1,-1) (0,0,0) (1,1,1)] size",
      "[(1,1,-1) (0,0,0) (1,2,1)] accepted",
      "[(1,1,-1) (0,0,0) (1,3,1)] not minimal",
      "[(1,1,-1) (0,0,0) (0,0,0)] size",
      "[(1,1,-1) (0,0,0) (0,1,0)] root order",
      "[(1,1,-1) (0,0,0) (0,2,0)] not minimal",
      "[(1,1,-1) (0,0,0) (0,3,0)] root order",
  };
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(f.plan.joinsCreated(), 7u);

  // Joins are appended to the expanding operator's parents in order of creation, each with
  // its two inputs and, when complete, the sink.
  liveplan::LeafOperator& root = f.plan.leaf(0, 1);
  const auto made = live_testing::parentsOf(root);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0]->right, &f.plan.leaf(1, 0));
  EXPECT_EQ(made[1]->right, &f.plan.leaf(1, 1));
  EXPECT_EQ(made[2]->right, &f.plan.leaf(1, 2));
  EXPECT_EQ(live_testing::parentsOf(*made[2]), std::vector<Operator*>{&f.plan.sink()});
  EXPECT_TRUE(made[1]->parents.isEmpty());
  EXPECT_EQ(live_testing::parentsOf(f.plan.leaf(0, 3)), std::vector<Operator*>{&f.plan.sink()});

  const std::vector<cn::CnRecord> networks = {
      {{0, 1, -1}, {1, 0, 0}, {0, 2, 1}}, {{0, 1, -1}, {1, 2, 0}}, {{0, 3, -1}},
      {{1, 1, -1}, {0, 0, 0}, {1, 2, 1}}, {{1, 1, -1}, {0, 2, 0}}, {{1, 3, -1}}};
  EXPECT_EQ(complete, networks) << "depth first, this is also the enumeration's order";
}

TEST(LiveExpansion, JoinKeyComparesTheColumnsOfTheJoinGraph) {
  // Stream 1 joins its parent 0 on its column 0 against the parent's column 1, and its
  // children 4 and 5 on its columns 1 and 2 against their column 0.
  live_testing::HandFed f("1 1 2 0.5 6 100 2 0 0 0 0");
  liveplan::expandParents(f.plan, &f.plan.leaf(1, 1));
  std::map<int, std::pair<int, int>> columns;  // right stream -> (left column, right column)
  for (Operator* p : live_testing::parentsOf(f.plan.leaf(1, 1))) {
    const auto* j = static_cast<const liveplan::JoinOperator*>(p);
    const core::JoinKey& k = j->key();
    EXPECT_EQ(k.pos, 0);
    const int stream = f.plan.graph().node(j->rightLeaf().node()).stream;
    columns[stream] = {k.leftColumn, k.rightColumn};
  }
  const std::map<int, std::pair<int, int>> expected = {{0, {0, 1}}, {4, {1, 0}}, {5, {2, 0}}};
  EXPECT_EQ(columns, expected);
}

TEST(LiveExpansion, LeafWithoutKeywordZeroLeavesTheBuilderAlone) {
  live_testing::HandFed f("1 1 2 0.5 2 100 3 0 0 0 0");
  liveplan::loadPrefix(f.plan, &f.plan.leaf(0, 1));
  liveplan::expandParents(f.plan, &f.plan.leaf(1, 2));
  EXPECT_EQ(f.plan.builder().length(), 1);
  EXPECT_EQ(f.plan.builder().slot(0).node, f.plan.leaf(0, 1).node());
  EXPECT_TRUE(f.plan.leaf(1, 2).parents.isEmpty());
}

// Unfolded everywhere, the expansion attaches to the sink exactly the enumeration's networks,
// slot for slot, each once.
class LiveReachesTheNetworks : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveReachesTheNetworks, AsMultisets) {
  live_testing::HandFed f(GetParam());
  auto live = Unfolding(f.plan).run();
  auto expected = testing_support::candidateNetworks(f.core.params);
  ASSERT_FALSE(expected.empty());
  auto order = [](const cn::CnRecord& a, const cn::CnRecord& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const auto& x, const auto& y) {
                                          return std::tie(x.stream, x.keywordSet, x.parent) <
                                                 std::tie(y.stream, y.keywordSet, y.parent);
                                        });
  };
  std::sort(live.begin(), live.end(), order);
  std::sort(expected.begin(), expected.end(), order);
  ASSERT_EQ(live.size(), expected.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(text(live[i]), text(expected[i])) << "first difference at sorted position " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, LiveReachesTheNetworks,
                         ::testing::Values("1 1 2 0.5 2 100 3 0 0 0 0", "1 1 3 0.5 4 100 5 0 0 0 0",
                                           "1 1 3 0.1 13 100 5 0 0 0 0",
                                           // Repeated tuple sets and sibling order.
                                           "1 1 3 0.5 2 100 5 0 0 0 0",
                                           "1 1 2 0.5 3 100 6 0 0 0 0"));

// Every join the expansion makes when unfolded everywhere, in order of creation.
std::vector<std::string> unfold(live_testing::HandFed& f) {
  std::vector<std::string> made;
  std::function<void(Operator*)> expand = [&](Operator* op) {
    const std::uint32_t before = op->parents.size();
    liveplan::expandParents(f.plan, op);
    for (std::uint32_t i = before; i < op->parents.size(); ++i) {
      Operator* p = op->parents[i].op;
      if (p == &f.plan.sink() || p->left != op) continue;
      made.push_back(text(prefixOf(f.plan, p)));
      if (p->parents.isEmpty()) expand(p);
    }
  };
  const int sets = 1 << f.core.params.keywordCount;
  for (int s = 0; s < f.core.params.streamCount; ++s) {
    for (int x = 0; x < sets; ++x) expand(&f.plan.leaf(s, static_cast<core::KeywordSet>(x)));
  }
  return made;
}

// The same in a fresh plan. `watched`: each candidate judged in full, as for onCandidate.
std::vector<std::string> everyJoinMade(const char* values, bool watched) {
  live_testing::HandFed f(values);
  if (watched) f.plan.onCandidate = [](const cn::CnBuilder&, Verdict) {};
  return unfold(f);
}

// The expansion decides the tests on keyword sets for a slot's whole list at once; it must
// make the same joins as judging every candidate. K of 7 and 8 take more than one word of
// keyword sets.
class LiveFastExpansion : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveFastExpansion, MakesTheJoinsOfTheFullJudgement) {
  const auto fast = everyJoinMade(GetParam(), false);
  const auto judged = everyJoinMade(GetParam(), true);
  ASSERT_FALSE(fast.empty());
  ASSERT_EQ(fast.size(), judged.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    ASSERT_EQ(fast[i], judged[i]) << "join " << i;
  }
}

// A prefix expanded again makes its joins from what its first expansion found; the second
// unfolding of one plan must make the joins of the first, in the same order.
TEST_P(LiveFastExpansion, RepeatsMakeTheJoinsOfTheFirstExpansion) {
  live_testing::HandFed f(GetParam());
  const auto first = unfold(f);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(unfold(f), first);
}

INSTANTIATE_TEST_SUITE_P(Settings, LiveFastExpansion,
                         ::testing::Values("1 1 2 0.5 2 100 3 0 0 0 0", "1 1 3 0.5 4 100 5 0 0 0 0",
                                           // Repeated tuple sets and sibling order.
                                           "1 1 3 0.5 2 100 5 0 0 0 0", "1 1 2 0.5 3 100 6 0 0 0 0",
                                           "1 1 4 0.5 5 100 4 0 0 0 0", "1 1 7 0.5 2 100 3 0 0 0 0",
                                           "1 1 8 0.5 3 100 2 0 0 0 0"));

// Tmax = 1 and K = 1: every network is one tuple set, so no join is ever made and each tuple
// of a covering tuple set is one result at once.
struct SingleSetCase {
  const char* values;
  core::KeywordSet covering;
};

class LiveSingleSetNetworks : public ::testing::TestWithParam<SingleSetCase> {};

TEST_P(LiveSingleSetNetworks, CountEveryCoveringTupleAndMakeNoJoin) {
  const core::RunParameters p = testing_support::params(GetParam().values);
  core::Core c(p);
  LivePlan plan(c);
  core::ResultBuffer arrival(p.Tmax);
  std::int64_t expected = 0;
  for (int tick = 1; tick <= 200; ++tick) {
    core::stepTick(c, plan, arrival);
    for (int s = 0; s < p.streamCount; ++s) {
      const core::KeywordSet x = c.windows.slot(s, c.windows.newestPos(s))->keywords;
      expected += (x & GetParam().covering) == GetParam().covering;
    }
    ASSERT_EQ(c.outputCounter, expected) << "tick " << tick;
  }
  EXPECT_GT(expected, 0);
  EXPECT_EQ(plan.joinsCreated(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, LiveSingleSetNetworks,
                         ::testing::Values(SingleSetCase{"1 1 1 0.3 4 100 5 0 0 0 0", 1},
                                           SingleSetCase{"1 1 2 0.5 3 100 1 0 0 0 0", 3}));

}  // namespace
