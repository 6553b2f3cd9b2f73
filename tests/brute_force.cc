/*
 * Keeps one window of arrivals per stream and, tick by tick, counts the joined results that the
 * newest arrivals complete. nextTick moves the windows on, groups their tuples by stream and
 * keyword set, then starts one backtracking search per network. The groups hold pointers into the
 * windows, so they are built after the windows change and serve that tick only.
 */
#include "tests/brute_force.h"

#include <algorithm>

#include "core/tuple.h"

namespace bruteforce {

// Stream 5, for example, has parent (5 - 1) / 3 = 1 and matches that parent's column 4 % 3 + 1 =
// 2. Stream 0 needs its own test, since -1 / 3 truncates to 0 and would make it its own parent.
bool treeJoins(const Arrival& a, const Arrival& b) {
  auto childOf = [](const Arrival& child, const Arrival& parent) {
    return child.stream > 0 && (child.stream - 1) / 3 == parent.stream &&
           parent.columns[((child.stream - 1) % 3) + 1] == child.columns[0];
  };
  return childOf(a, b) || childOf(b, a);
}

BruteForce::BruteForce(const core::RunParameters& params, std::vector<Network> networks)
    : params_(params), networks_(std::move(networks)), windows_(params.streamCount) {}

std::int64_t BruteForce::nextTick() {
  ++tick_;
  for (int s = 0; s < params_.streamCount; ++s) {
    auto& w = windows_[s];
    // A stream gains one tuple a tick, so at most one expires. With a window of 60, the tuple of
    // tick 1 leaves at tick 61.
    if (!w.empty() && w.front().timestamp + params_.windowTicks <= tick_) w.pop_front();
    core::Tuple t;
    core::generateTuple(random_, static_cast<core::Tick>(tick_), params_.domainSize,
                        params_.keywordCount, params_.keywordProbability, &t);
    Arrival a;
    std::copy(std::begin(t.columns), std::end(t.columns), a.columns);
    a.keywords = t.keywords;
    a.timestamp = t.timestamp;
    a.stream = s;
    w.push_back(a);
  }
  // Every assignment that takes a tuple of this tick.
  const TupleSets sets = tupleSets();
  std::int64_t total = 0;
  for (const Network& net : networks_) {
    Search search{net, sets, std::vector<bool>(net.size() + 1, false), {}};
    // Filled from the back, since each entry builds on the next; the extra last entry stays false.
    for (std::size_t i = net.size(); i-- > 0;) {
      const Slot& slot = net[i];
      search.freshFrom[i] =
          search.freshFrom[i + 1] || windows_[slot.stream].back().keywords == slot.keywordSet;
    }
    total += count(search, 0, false);
  }
  return total;
}

BruteForce::TupleSets BruteForce::tupleSets() const {
  TupleSets sets(static_cast<std::size_t>(params_.streamCount) << params_.keywordCount);
  for (const auto& w : windows_) {
    for (const Arrival& a : w) sets[setOf(a.stream, a.keywords)].push_back(&a);
  }
  return sets;
}

std::int64_t BruteForce::count(Search& search, std::size_t slot, bool usedFresh) const {
  if (slot == search.net.size()) return usedFresh ? 1 : 0;
  // No slot left can take a new tuple, so nothing below here would count.
  if (!usedFresh && !search.freshFrom[slot]) return 0;
  const Slot& s = search.net[slot];
  std::vector<const Arrival*>& chosen = search.chosen;
  std::int64_t n = 0;
  for (const Arrival* a : search.sets[setOf(s.stream, s.keywordSet)]) {
    // Distinct means a different arrival, compared by address; equal contents are allowed.
    if (std::find(chosen.begin(), chosen.end(), a) != chosen.end()) continue;
    if (s.parent >= 0 && !treeJoins(*chosen[s.parent], *a)) continue;
    chosen.push_back(a);
    n += count(search, slot + 1, usedFresh || a->timestamp == tick_);
    chosen.pop_back();
  }
  return n;
}

}  // namespace bruteforce
