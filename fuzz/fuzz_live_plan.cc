// Runs liveplan for a few ticks of a small setting, comparing every tick's count with the
// brute-force counter over the test suite's own enumeration of the networks. The short windows
// make tuple sets empty and fill again within a few ticks, so joins are released and made anew,
// on stores that already hold results.
//
// Input: a small setting (fuzz/small_run.h, N up to 4); nothing after it is read.
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/small_run.h"
#include "liveplan/live_plan.h"
#include "tests/test_networks.h"

namespace {

// The networks of a setting, enumerated once: there are few settings, and enumerating costs
// more than a run.
const std::vector<bruteforce::Network>& networksOf(const core::RunParameters& p) {
  static std::map<std::tuple<int, int, int>, std::vector<bruteforce::Network>> known;
  const auto key = std::make_tuple(p.streamCount, p.keywordCount, p.Tmax);
  auto it = known.find(key);
  if (it == known.end()) {
    it = known.emplace(key, bruteforce::enumerateNetworks(p.streamCount, p.keywordCount, p.Tmax))
             .first;
  }
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Scratch scratch;
  fuzz::FuzzInput in(data, size);
  const fuzz::SmallRun run = fuzz::readSmallRun(in, 4);
  const core::RunParameters& p = run.params;
  core::Core c(p, scratch.path());
  c.openOutputs();
  liveplan::LivePlan plan(c);
  bruteforce::BruteForce brute(p, networksOf(p));
  fuzz::runAgainstBruteForce(c, plan, brute, run.ticks);
  return 0;
}
