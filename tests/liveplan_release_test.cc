// Joins of the on-demand plan go away when what they depend on has expired: a leaf that empties
// releases the joins built on it, a join that empties releases its parents and stays, and
// nothing is released twice or left linked.
#include <gtest/gtest.h>

#include "core/tick_loop.h"
#include "tests/liveplan_fixture.h"

namespace {

using live_testing::HandFed;
using testing_support::countsEntries;
using live_testing::parentsOf;
using live_testing::prefixOf;
using live_testing::takeCensus;
using live_testing::text;
using liveplan::Operator;

// Counts what reaches it as a parent.
class Spy final : public Operator {
 public:
  explicit Spy(liveplan::LivePlan& plan) : Operator(plan, 1) {}
  void expire() override { ++expires; }
  void process(bool, const core::PartialResult&) override { ++processed; }
  void release() override { ++releases; }
  int expires = 0;
  int processed = 0;
  int releases = 0;
};

// Root R = (0,1) and Y = (1,0), with Tmax 4 so that [R, Y, R] is a prefix: R's tuple set
// again, as the right input of a join built on R. A tuple of R joins one of Y when R's column
// 1 equals Y's column 0.
class Release : public ::testing::Test {
 protected:
  Release() : f_("1 1 2 0.5 2 100 4 0 0 0 0") {}

  const core::Tuple* r(core::Tick now, std::uint16_t key = 5) {
    f_.core.now = now;
    return f_.arrive(0, 1, 0, key);
  }
  const core::Tuple* y(core::Tick now, std::uint16_t key = 5) {
    f_.core.now = now;
    return f_.arrive(1, 0, key, 0);
  }
  void expire(core::Tick now, int stream, core::KeywordSet x) {
    f_.core.now = now;
    f_.expire(stream, x);
  }
  liveplan::LeafOperator& leafR() { return f_.plan.leaf(0, 1); }
  liveplan::LeafOperator& leafY() { return f_.plan.leaf(1, 0); }
  // The join [R, Y], R's first.
  Operator& joinA() { return *parentsOf(leafR()).at(0); }
  std::vector<std::string> prefixes(const std::vector<Operator*>& ops) {
    std::vector<std::string> out;
    for (Operator* op : ops)
      out.push_back(op == &f_.plan.sink() ? "sink" : text(prefixOf(f_.plan, op)));
    return out;
  }
  void expectSoundLinks() {
    const auto census = takeCensus(f_.plan);
    EXPECT_EQ(census.faults, std::vector<std::string>{});
    EXPECT_EQ(census.joins, f_.plan.liveJoins());
    EXPECT_EQ(census.links, f_.plan.links().live()) << "links that no list holds";
  }

  HandFed f_;
};

TEST_F(Release, LeafThatEmptiesReleasesEverythingBuiltOnItOnce) {
  r(1);
  y(2);  // [R, Y] gets (r1, y1) and expands: [R, Y, (0,0)], [R, Y, R], [R, Y, (0,2)]
  r(3);
  y(4);
  const std::vector<std::string> rootParents = {"[(0,1,-1) (1,0,0)]", "[(0,1,-1) (1,1,0)]",
                                                "[(0,1,-1) (1,2,0)]", "[(0,1,-1) (1,0,0) (0,1,1)]"};
  ASSERT_EQ(prefixes(parentsOf(leafR())), rootParents);
  Operator& again = *parentsOf(leafR())[3];
  if (countsEntries(again.store)) {
    EXPECT_EQ(again.store.size(), 4u) << "each pair of R's tuples around a Y tuple, both ways";
  }
  EXPECT_EQ(f_.plan.liveJoins(), 6u);
  expectSoundLinks();

  // r1 leaves: every [R, Y, R] result held it, so that join empties; it has no parents and
  // stays, still linked from R.
  expire(61, 0, 1);
  EXPECT_TRUE(again.store.isEmpty());
  EXPECT_EQ(prefixes(parentsOf(leafR())), rootParents);
  expire(62, 1, 0);
  EXPECT_EQ(joinA().store.size(), 1u) << "(r2, y2) is left";
  expectSoundLinks();

  // r2 leaves and R empties. [R, Y] purges its last result first and releases its parents,
  // which unlinks [R, Y, R] from R while R walks its list; then R releases its own joins.
  expire(63, 0, 1);
  EXPECT_TRUE(leafR().parents.isEmpty());
  EXPECT_EQ(f_.plan.joinsCreated(), 6u);
  EXPECT_EQ(f_.plan.joinsReleased(), 6u);
  for (int s = 0; s < 2; ++s) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_TRUE(f_.plan.leaf(s, static_cast<core::KeywordSet>(x)).parents.isEmpty())
          << "leaf " << s << "," << x << " still links a released join";
    }
  }
  EXPECT_EQ(f_.plan.links().live(), 0);
  expire(64, 1, 0);

  // The next tuple makes the same joins afresh, in the same order.
  r(100);
  EXPECT_EQ(prefixes(parentsOf(leafR())),
            std::vector<std::string>(rootParents.begin(), rootParents.begin() + 3));
  expectSoundLinks();
}

TEST_F(Release, NestedReleaseUnlinksLaterLinksOfTheWalkedList) {
  // Not reachable from the tick loop, where [R, Y] purges itself empty before R releases it;
  // here R empties while [R, Y] and [R, Y, R] still hold results.
  r(1);
  y(1);
  r(2);
  ASSERT_EQ(parentsOf(leafR()).size(), 4u);
  if (countsEntries(parentsOf(leafR())[3]->store)) {
    ASSERT_FALSE(parentsOf(leafR())[3]->store.isEmpty());
  }
  expire(2, 0, 1);
  expire(2, 0, 1);
  EXPECT_TRUE(leafR().parents.isEmpty());
  EXPECT_EQ(f_.plan.joinsReleased(), f_.plan.joinsCreated());
  EXPECT_EQ(f_.plan.links().live(), 0);
}

TEST_F(Release, JoinThatEmptiesReleasesItsParentsAndStays) {
  r(1);
  y(2);
  f_.core.now = 3;
  f_.arrive(0, 0, 0, 5);  // completes (r1, y1) at [R, Y, (0,0)], which expands in turn
  r(30, 6);               // joins nothing, keeps R from emptying
  EXPECT_EQ(f_.plan.liveJoins(), 7u);
  const auto madeByA = prefixes(parentsOf(joinA()));
  ASSERT_EQ(madeByA.size(), 3u);

  expire(61, 0, 1);  // r1 leaves: [R, Y] empties
  EXPECT_TRUE(joinA().store.isEmpty());
  EXPECT_TRUE(joinA().parents.isEmpty());
  EXPECT_EQ(parentsOf(leafR()).at(0), &joinA()) << "still attached to its inputs";
  EXPECT_EQ(parentsOf(leafY()), std::vector<Operator*>{&joinA()});
  EXPECT_EQ(f_.plan.joinsReleased(), 4u) << "its three parents and the join above one of them";
  EXPECT_EQ(prefixes(parentsOf(f_.plan.leaf(1, 2))),
            std::vector<std::string>{"[(0,1,-1) (1,2,0)]"});
  expectSoundLinks();

  r(61);  // joins y1, which stays until tick 62: [R, Y] stores again and expands anew
  EXPECT_EQ(joinA().store.size(), 1u);
  EXPECT_EQ(prefixes(parentsOf(joinA())), madeByA);
  expectSoundLinks();
}

TEST_F(Release, CompleteJoinKeepsTheSinkWhenItEmpties) {
  f_.core.now = 1;
  f_.arrive(0, 1, 0, 5);
  f_.arrive(1, 2, 5, 0);  // [R, (1,2)] is a network
  Operator& network = *parentsOf(leafR()).at(2);
  if (countsEntries(network.store)) {
    ASSERT_EQ(network.store.size(), 1u);
  }
  EXPECT_EQ(f_.core.outputCounter, 1);
  f_.core.now = 2;
  f_.arrive(0, 1, 0, 6);  // joins nothing; R stays non-empty
  expire(61, 0, 1);
  EXPECT_TRUE(network.store.isEmpty());
  EXPECT_EQ(parentsOf(network), std::vector<Operator*>{&f_.plan.sink()});
  f_.core.now = 61;
  f_.arrive(1, 2, 6, 0);
  EXPECT_EQ(f_.core.outputCounter, 2);
  expectSoundLinks();
}

TEST_F(Release, JoinExpiredFromBothInputsPurgesOnce) {
  r(1);
  y(1);
  r(2);
  y(2);
  Spy spy(f_.plan);
  joinA().attach(&spy);
  ASSERT_EQ(joinA().store.size(), 4u);
  // r1 and y1 both leave at tick 61, taking three of the four pairs.
  expire(61, 0, 1);
  EXPECT_EQ(spy.expires, 1);
  EXPECT_EQ(joinA().store.size(), 1u);
  expire(61, 1, 0);
  EXPECT_EQ(spy.expires, 1) << "the second purge removes nothing and calls no parent";
  EXPECT_EQ(spy.releases, 0);
}

// A leaf passes over its parents' purges before the earliest tick a join among them can
// purge at; a parent that is not a join still gets every expiry.
TEST_F(Release, LeafCallsAParentThatIsNotAJoinAtEveryExpiry) {
  y(1);
  y(2);
  Spy spy(f_.plan);
  leafY().attach(&spy);
  expire(61, 1, 0);
  EXPECT_EQ(spy.expires, 1);
  expire(62, 1, 0);
  EXPECT_EQ(spy.expires, 2);
  EXPECT_EQ(spy.releases, 1) << "the leaf emptied, and the spy is its left parent";
}

TEST_F(Release, CoveringLeafDropsAndRetakesItsSinkLink) {
  f_.core.now = 1;
  f_.arrive(0, 3, 0, 0);
  EXPECT_EQ(parentsOf(f_.plan.leaf(0, 3)), std::vector<Operator*>{&f_.plan.sink()});
  expire(61, 0, 3);
  EXPECT_TRUE(f_.plan.leaf(0, 3).parents.isEmpty());
  f_.core.now = 62;
  f_.arrive(0, 3, 0, 0);
  EXPECT_EQ(parentsOf(f_.plan.leaf(0, 3)), std::vector<Operator*>{&f_.plan.sink()});
  EXPECT_EQ(f_.core.outputCounter, 2);
  EXPECT_EQ(f_.plan.joinsCreated(), 0u);
}

// Over runs with one-minute windows, where tuple sets fill and empty all the time: the joins
// reachable from the leaves are exactly those created and not released, each linked once in
// each input's parents, and no parent link is lost.
class NothingOutlivesItsUse : public ::testing::TestWithParam<const char*> {};

TEST_P(NothingOutlivesItsUse, AtEveryFifthTick) {
  const core::RunParameters p = testing_support::params(GetParam());
  core::Core c(p);
  liveplan::LivePlan plan(c);
  core::ResultBuffer arrival(p.Tmax);
  std::uint64_t peak = 0;
  for (int tick = 1; tick <= 300; ++tick) {
    core::stepTick(c, plan, arrival);
    if (tick % 5 != 0) continue;
    const auto census = takeCensus(plan);
    ASSERT_EQ(census.faults, std::vector<std::string>{}) << "tick " << tick;
    ASSERT_EQ(census.joins, plan.joinsCreated() - plan.joinsReleased()) << "tick " << tick;
    ASSERT_EQ(census.links, plan.links().live()) << "tick " << tick;
    peak = std::max<std::uint64_t>(peak, census.joins);
  }
  EXPECT_GT(plan.joinsReleased(), 0u) << "the setting should release joins";
  EXPECT_GT(peak, 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, NothingOutlivesItsUse,
                         ::testing::Values("1 1 2 0.05 2 6 4 0 0 0 0", "1 1 3 0.1 3 12 5 0 0 0 0",
                                           "1 1 2 0.05 4 30 5 0 0 0 0"));

}  // namespace
