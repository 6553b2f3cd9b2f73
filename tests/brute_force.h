// An independent count of a run's results, for tests only. It regenerates the tuples from the
// random source and counts, for every network, the assignments of pairwise distinct window
// tuples to its slots by plain backtracking. It uses no operator, store or join helper of the
// programs, and evaluates the join predicate from the ternary-tree column rule itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "core/random_source.h"
#include "core/run_parameters.h"
#include "core/tick_loop.h"
#include "core/tuple.h"

namespace bruteforce {

struct Slot {
  int stream;
  int keywordSet;
  int parent;  // -1 for slot 0
};
using Network = std::vector<Slot>;

struct Arrival {
  std::uint16_t columns[4];
  std::uint8_t keywords;
  std::uint16_t timestamp;
  int stream;
};

class BruteForce {
 public:
  BruteForce(const core::RunParameters& params, std::vector<Network> networks);

  // Runs the next tick and returns the results whose newest tuple arrived in it.
  std::int64_t nextTick();
  int tick() const { return tick_; }

 private:
  using TupleSets = std::vector<std::vector<const Arrival*>>;
  std::size_t setOf(int stream, int keywordSet) const {
    return core::tupleSetIndex(stream, static_cast<core::KeywordSet>(keywordSet),
                               params_.keywordCount);
  }
  // The window's tuples by tuple set, so that a slot only looks at the tuples it may take.
  TupleSets tupleSets() const;
  // The search over one network's slots, in slot order (a parent before its children).
  struct Search {
    const Network& net;
    const TupleSets& sets;
    std::vector<bool> freshFrom;  // entry i: some slot from i on may take a tuple of this tick
    std::vector<const Arrival*> chosen;
  };
  // Assignments of pairwise distinct tuples to the slots from `slot` on that join their
  // parents' tuples, counting those that take a tuple of this tick.
  std::int64_t count(Search& search, std::size_t slot, bool usedFresh) const;

  core::RunParameters params_;
  std::vector<Network> networks_;
  core::RandomSource random_;
  std::vector<std::deque<Arrival>> windows_;
  int tick_ = 0;
};

// Runs `ticks` ticks of a plan over core and of the brute-force counter side by side and
// returns the total count; fails the test at the first tick whose counts differ. afterTick()
// runs after each tick of the plan.
template <class Plan, class AfterTick = void (*)()>
std::int64_t expectSameCountsAsBruteForce(
    core::Core& c, Plan& plan, BruteForce& brute, int ticks, AfterTick afterTick = [] {}) {
  core::ResultBuffer arrival(c.params.Tmax);
  std::int64_t total = 0;
  for (int tick = 1; tick <= ticks; ++tick) {
    const std::int64_t before = c.outputCounter;
    core::stepTick(c, plan, arrival);
    afterTick();
    const std::int64_t expected = brute.nextTick();
    EXPECT_EQ(c.outputCounter - before, expected) << "tick " << tick;
    if (c.outputCounter - before != expected) break;
    total += expected;
  }
  return total;
}

// Whether tuples of streams a and b join: stream c > 0 joins its parent (c - 1) / 3 on the
// parent's column ((c - 1) mod 3) + 1 against its own column 0.
bool treeJoins(const Arrival& a, const Arrival& b);

}  // namespace bruteforce
