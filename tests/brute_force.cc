#include "tests/brute_force.h"

#include <algorithm>

#include "core/tuple.h"

namespace bruteforce {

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
  // Everything now in the window, less what does not use a tuple of this tick.
  return countAll(true) - countAll(false);
}

std::int64_t BruteForce::countAll(bool withNewest) const {
  std::int64_t total = 0;
  for (const Network& net : networks_) {
    std::vector<const Arrival*> chosen;
    total += countNetwork(net, 0, chosen, withNewest);
  }
  return total;
}

std::int64_t BruteForce::countNetwork(const Network& net, std::size_t slot,
                                      std::vector<const Arrival*>& chosen, bool withNewest) const {
  if (slot == net.size()) return 1;
  const Slot& s = net[slot];
  std::int64_t count = 0;
  for (const Arrival& a : windows_[s.stream]) {
    if (a.keywords != s.keywordSet) continue;
    if (!withNewest && a.timestamp == tick_) continue;
    if (std::find(chosen.begin(), chosen.end(), &a) != chosen.end()) continue;
    if (s.parent >= 0 && !treeJoins(*chosen[s.parent], a)) continue;
    chosen.push_back(&a);
    count += countNetwork(net, slot + 1, chosen, withNewest);
    chosen.pop_back();
  }
  return count;
}

}  // namespace bruteforce
