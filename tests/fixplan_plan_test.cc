// Plan construction from cn.txt records and the lazy activation of shared chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "fixplan/cn_file.h"
#include "fixplan/static_plan.h"
#include "tests/test_support.h"

namespace {

using fixplan::JoinOperator;
using fixplan::Operator;
using testing_support::countsEntries;

const std::vector<cn::CnRecord> kExample = {
    {{0, 1, -1}, {1, 0, 0}, {0, 2, 1}}, {{0, 1, -1}, {1, 2, 0}}, {{0, 3, -1}},
    {{1, 1, -1}, {0, 0, 0}, {1, 2, 1}}, {{1, 1, -1}, {0, 2, 0}}, {{1, 3, -1}}};

// A two-stream plan driven by hand-made tuples (not from the generator).
class PlanFixture : public ::testing::Test {
 protected:
  explicit PlanFixture(std::vector<cn::CnRecord> records = kExample,
                       const char* values = "1 1 2 0.5 2 100 3 0 0 0 0")
      : core_(testing_support::params(values)), plan_(core_) {
    plan_.buildPlan(records);
  }

  // A tuple of stream `stream` in tuple set x that arrives now with column 0 and 1 given.
  void arrive(int stream, core::KeywordSet x, std::uint16_t c0, std::uint16_t c1) {
    core::Tuple& t = tuples_.emplace_back();
    t = core::Tuple{{c0, c1, 0, 0}, x, core_.now};
    core::ResultBuffer r(3);
    r.initFromTuple(&t, core_.params.windowTicks);
    plan_.leaf(stream, x).process(false, r.view());
  }

  static std::vector<Operator*> parentsOf(const Operator& op) {
    std::vector<Operator*> out;
    for (const auto& link : op.parents()) out.push_back(&op.parentOf(link));
    return out;
  }

  JoinOperator& join(std::size_t i) { return const_cast<JoinOperator&>(plan_.joins()[i]); }

  core::Core core_;
  fixplan::StaticPlan plan_;
  std::deque<core::Tuple> tuples_;  // stable addresses
};

TEST_F(PlanFixture, ExampleFileSharesPrefixes) {
  ASSERT_EQ(plan_.joins().size(), 6u);
  auto& leaf01 = plan_.leaf(0, 1);
  auto& leaf12 = plan_.leaf(1, 2);
  EXPECT_EQ(parentsOf(leaf01), (std::vector<Operator*>{&join(0), &join(2)}));
  EXPECT_EQ(parentsOf(leaf12), (std::vector<Operator*>{&join(2), &join(4)}));
  EXPECT_EQ(parentsOf(plan_.leaf(0, 3)), (std::vector<Operator*>{&plan_.sink()}));
  // Second record: the leaf (0, 1) is shared, the join is new.
  EXPECT_EQ(join(2).left, &leaf01);
  EXPECT_EQ(join(2).right, &leaf12);
  EXPECT_EQ(join(1).left, &join(0));
  // Joins that end a network hold one demand; none is active before the first tuple.
  const int demands[] = {0, 1, 1, 0, 1, 1};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(join(i).demand, demands[i]) << "join " << i;
    EXPECT_FALSE(join(i).active);
    EXPECT_TRUE(join(i).store.isEmpty());
  }
}

TEST(PlanSharing, OnlyThePreviousRecordCounts) {
  core::Core c(testing_support::params("1 1 2 0.5 2 100 3 0 0 0 0"));
  fixplan::StaticPlan plan(c);
  // The third record repeats the first's prefix, but only the second counts for sharing.
  plan.buildPlan({{{0, 1, -1}, {1, 0, 0}, {0, 2, 1}},
                  {{1, 1, -1}, {0, 2, 0}},
                  {{0, 1, -1}, {1, 0, 0}, {0, 2, 1}},
                  {{0, 1, -1}, {1, 0, 0}, {0, 2, 1}}});
  EXPECT_EQ(plan.joins().size(), 5u);
  EXPECT_EQ(plan.joins()[4].demand, 2) << "the repeated record shares the whole chain";
}

// A leaf's parents come in record order whatever kind of operator a chain ends at: a one-slot
// record links its leaf to the sink between the joins of the records around it.
TEST(PlanSharing, ChainEndsKeepTheirPlaceAmongTheLinks) {
  core::Core c(testing_support::params("1 1 2 0.5 2 100 3 0 0 0 0"));
  fixplan::StaticPlan plan(c);
  plan.buildPlan({{{0, 1, -1}, {1, 2, 0}}, {{1, 2, -1}}, {{0, 1, -1}, {1, 2, 0}}});
  ASSERT_EQ(plan.joins().size(), 2u);
  std::vector<const Operator*> parents;
  for (const auto& link : plan.leaf(1, 2).parents()) {
    parents.push_back(&plan.leaf(1, 2).parentOf(link));
  }
  EXPECT_EQ(parents,
            (std::vector<const Operator*>{&plan.joins()[0], &plan.sink(), &plan.joins()[1]}));
}

// The records handed over were cleared but kept their room for the whole run.
TEST(PlanSharing, RecordsHandedOverAreFreed) {
  core::Core c(testing_support::params("1 1 2 0.5 2 100 3 0 0 0 0"));
  fixplan::StaticPlan plan(c);
  cn::CnRecordList records(kExample);
  plan.buildPlan(std::move(records));
  EXPECT_EQ(plan.joins().size(), 6u);
  EXPECT_EQ(records.heldBytes(), 0u);  // NOLINT(bugprone-use-after-move): moved-from on purpose
}

// Plans whose parent-list arena is empty or ends at a leaf without parents: leaves took their
// lists by indexing the arena, past its end (found by fuzz_plan, as undefined behaviour).
TEST(PlanArena, LeavesWithoutParentsAtTheEnd) {
  const struct {
    const char* values;
    std::vector<cn::CnRecord> records;
  } cases[] = {
      {"1 1 0 0.5 1 3 1 0 0 0 0", {}},              // K = 0 has no networks at all
      {"1 1 1 0.5 2 3 2 0 0 0 0", {{{0, 1, -1}}}},  // stream 1's leaves feed nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    const core::RunParameters p = testing_support::params(c.values);
    core::Core core(p);
    fixplan::StaticPlan plan(core);
    plan.buildPlan(c.records);
    bruteforce::BruteForce brute(p, testing_support::bruteNetworks(c.records));
    bruteforce::expectSameCountsAsBruteForce(core, plan, brute, 90);
  }
}

// A network that is the prefix of another: the join that ends it is read by the longer
// network's join, so it keeps its entries though it also feeds the sink. Every other join ends
// a network only and keeps counts alone.
TEST(PlanSharing, ANetworkThatAnotherExtendsKeepsItsEntries) {
  const std::vector<cn::CnRecord> shorter = {{{0, 1, -1}, {1, 2, 0}}};
  const std::vector<cn::CnRecord> longer = {{{0, 1, -1}, {1, 2, 0}, {0, 2, 1}}};
  for (const bool shorterFirst : {true, false}) {
    SCOPED_TRACE(shorterFirst);
    std::vector<cn::CnRecord> records = shorterFirst ? shorter : longer;
    records.push_back(shorterFirst ? longer[0] : shorter[0]);
    const core::RunParameters p = testing_support::params("1 1 2 0.5 2 3 3 0 0 0 0");
    core::Core core(p);
    fixplan::StaticPlan plan(core);
    plan.buildPlan(records);
    ASSERT_EQ(plan.joins().size(), 2u);
    EXPECT_FALSE(plan.joins()[0].store.keepsCountsOnly());
    EXPECT_TRUE(plan.joins()[1].store.keepsCountsOnly());
    bruteforce::BruteForce brute(p, testing_support::bruteNetworks(records));
    bruteforce::expectSameCountsAsBruteForce(core, plan, brute, 300);
    EXPECT_GT(core.outputCounter, 0);
  }
}

// A probe that counts a leaf's tuples by key reads the tallies of their values where the
// domain is small (here D = 3). Hand-made tuples and probes with values past it (the generator
// draws below D) must be counted all the same.
TEST(PlanTallies, ValuesPastTheDomainAreCountedAllTheSame) {
  core::Core core(testing_support::params("1 1 2 0.5 2 3 3 0 0 0 0"));
  fixplan::StaticPlan plan(core);
  plan.buildPlan({{{0, 1, -1}, {1, 2, 0}}});
  std::deque<core::Tuple> tuples;  // stable addresses
  auto arrive = [&](int stream, core::KeywordSet x, std::uint16_t value) {
    core::Tuple& t = tuples.emplace_back();
    t = core::Tuple{{value, value, value, value}, x, core.now};
    core::ResultBuffer r(3);
    r.initFromTuple(&t, core.params.windowTicks);
    plan.leaf(stream, x).process(false, r.view());
  };
  core.now = 1;
  // The right leaf's tuples first, then each left tuple counts those it joins.
  for (const std::uint16_t value : {2, 2, 7, 0}) arrive(1, 2, value);
  const struct {
    std::uint16_t value;
    int joins;
  } cases[] = {{2, 2}, {7, 1}, {0, 1}, {1, 0}, {9, 0}};
  for (const auto& c : cases) {
    const std::int64_t before = core.outputCounter;
    arrive(0, 1, c.value);
    EXPECT_EQ(core.outputCounter - before, c.joins) << "value " << c.value;
  }
  // The tuples of 2 leave: their tallies go with them.
  core.now = 61;
  plan.leaf(1, 2).expire();
  plan.leaf(1, 2).expire();
  const std::int64_t before = core.outputCounter;
  arrive(0, 1, 2);
  EXPECT_EQ(core.outputCounter - before, 0);
}

// The chain X, then Y joining position 0, then Z joining position 1: the first record.
class WorkedChain : public PlanFixture {
 protected:
  WorkedChain() : PlanFixture({{{0, 1, -1}, {1, 0, 0}, {0, 2, 1}}}) {}
};

TEST_F(WorkedChain, ThirdTupleActivatesAndRebuildsTheChain) {
  JoinOperator& j1 = join(0);
  JoinOperator& j2 = join(1);
  EXPECT_EQ(j2.demand, 1);
  core_.now = 1;
  arrive(0, 1, 0, 5);  // x
  arrive(1, 0, 5, 0);  // y joins x: x's column 1 = y's column 0
  EXPECT_FALSE(j1.active);
  EXPECT_TRUE(j1.store.isEmpty()) << "no demand: y is ignored";
  arrive(0, 2, 0, 5);  // z joins y: y's column 0 = z's column 1
  EXPECT_TRUE(j2.active);
  EXPECT_TRUE(j1.active);
  EXPECT_EQ(j1.demand, 1);
  EXPECT_EQ(j1.store.size(), 1u) << "J1 rebuilt (x, y)";
  if (countsEntries(j2.store)) {
    EXPECT_EQ(j2.store.size(), 1u);
  }
  EXPECT_EQ(core_.outputCounter, 1);
}

TEST_F(WorkedChain, EmptyRightLeafDeactivatesDownTheChain) {
  JoinOperator& j1 = join(0);
  JoinOperator& j2 = join(1);
  core_.now = 1;
  arrive(0, 1, 0, 5);
  arrive(1, 0, 5, 0);
  arrive(0, 2, 0, 5);
  ASSERT_TRUE(j2.active);
  core_.now = 61;
  plan_.leaf(0, 1).expire();  // x leaves; J1 and J2 purge
  EXPECT_TRUE(j1.store.isEmpty());
  EXPECT_TRUE(j2.store.isEmpty());
  plan_.leaf(1, 0).expire();
  plan_.leaf(0, 2).expire();  // Z's leaf empties: J2 deactivates and withdraws its demand
  EXPECT_FALSE(j2.active);
  EXPECT_EQ(j2.deactivatedAt, 61);
  EXPECT_FALSE(j1.active);
  EXPECT_EQ(j1.demand, 0);
  EXPECT_EQ(j1.deactivatedAt, 61);
}

TEST_F(WorkedChain, DemandOfTwoIsLoweredToOne) {
  JoinOperator& j2 = join(1);
  core_.now = 1;
  arrive(0, 2, 0, 5);  // Z's leaf holds a tuple: J2 activates
  ASSERT_TRUE(j2.active);
  j2.activate(true);
  EXPECT_EQ(j2.demand, 2);
  j2.deactivate(true);
  EXPECT_EQ(j2.demand, 1);
  EXPECT_TRUE(j2.active);
}

// A single join over two leaves, ending no network, so it stays without demand.
class RebuildFixture : public PlanFixture {
 protected:
  // A printing run: in a quiet one J1's store, which only J2's counts by key read, keeps no
  // tuples to look at.
  RebuildFixture() : PlanFixture({{{0, 1, -1}, {1, 0, 0}, {0, 2, 1}}}, "0 1 2 0.5 2 100 3 0 0 0 0") {}
  // Pairs in J1's store as (left column 0, right column 1).
  std::vector<std::pair<int, int>> pairs() {
    std::vector<std::pair<int, int>> out;
    const auto& s = join(0).store;
    for (std::size_t i = 0; i < s.size(); ++i) {
      out.emplace_back(s.tuplesAt(i)[0]->columns[0], s.tuplesAt(i)[1]->columns[1]);
    }
    return out;
  }
};

TEST_F(RebuildFixture, EqualNewestTakesTheRightEntryFirst) {
  JoinOperator& j1 = join(0);
  core_.now = 5;
  arrive(0, 1, 1, 7);  // left entry l1
  arrive(1, 0, 7, 1);  // right entry r1, same newest
  core_.now = 6;
  arrive(0, 1, 2, 7);  // l2
  arrive(1, 0, 7, 2);  // r2
  ASSERT_TRUE(j1.store.isEmpty());
  j1.activate(true);
  // Merge order r1 (nothing before the left cursor), l1 (with r1), r2 (with l1), l2 (with both).
  EXPECT_EQ(pairs(), (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));
}

TEST_F(RebuildFixture, PairsOfOldEntriesAreNotFormedAgain) {
  JoinOperator& j1 = join(0);
  core_.now = 5;
  arrive(0, 1, 1, 7);
  arrive(1, 0, 7, 1);
  j1.activate(true);
  ASSERT_EQ(pairs().size(), 1u);
  core_.now = 6;  // deactivation happens in the expiry phase, before the tick's arrivals
  j1.deactivate(true);
  EXPECT_EQ(j1.deactivatedAt, 6);
  arrive(0, 1, 2, 7);  // ignored while inactive
  EXPECT_EQ(pairs().size(), 1u);
  j1.activate(true);
  // (1, 1) stays once; the new left entry is paired with the old right one.
  EXPECT_EQ(pairs(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}}));
}

}  // namespace
