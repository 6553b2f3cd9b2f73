// An independent count of a run's results, for tests only. It regenerates the tuples from the
// random source and counts, for every network, the assignments of pairwise distinct window
// tuples to its slots by plain backtracking. It uses no operator, store or join helper of the
// programs, and evaluates the join predicate from the ternary-tree column rule itself.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/random_source.h"
#include "core/run_parameters.h"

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
  std::int64_t countAll(bool withNewest) const;
  std::int64_t countNetwork(const Network& net, std::size_t slot,
                            std::vector<const Arrival*>& chosen, bool withNewest) const;

  core::RunParameters params_;
  std::vector<Network> networks_;
  core::RandomSource random_;
  std::vector<std::deque<Arrival>> windows_;
  int tick_ = 0;
};

// Whether tuples of streams a and b join: stream c > 0 joins its parent (c - 1) / 3 on the
// parent's column ((c - 1) mod 3) + 1 against its own column 0.
bool treeJoins(const Arrival& a, const Arrival& b);

}  // namespace bruteforce
