// fixplan's per-tick counts against the brute-force counter, which knows nothing of operators
// and takes its networks from the tests' own enumeration.
#include <gtest/gtest.h>

#include "core/tick_loop.h"
#include "fixplan/static_plan.h"
#include "tests/brute_force.h"
#include "tests/test_networks.h"
#include "tests/test_support.h"

namespace {

using testing_support::params;
using testing_support::Setting;

struct Outcome {
  std::int64_t results = 0;
  int reactivations = 0;  // joins that went from inactive to active: each one rebuilt
};

Outcome runAgainstBruteForce(const Setting& s) {
  const core::RunParameters p = params(s.values);
  core::Core c(p);
  fixplan::StaticPlan plan(c);
  plan.buildPlan(testing_support::candidateNetworks(p));
  bruteforce::BruteForce brute(
      p, bruteforce::enumerateNetworks(p.streamCount, p.keywordCount, p.Tmax));
  Outcome out;
  std::vector<bool> wasActive;
  for (const auto& j : plan.joins()) wasActive.push_back(j.active);
  out.results = bruteforce::expectSameCountsAsBruteForce(c, plan, brute, s.ticks, [&] {
    std::size_t i = 0;
    for (const auto& j : plan.joins()) {
      if (j.active && !wasActive[i]) ++out.reactivations;
      wasActive[i++] = j.active;
    }
  });
  return out;
}

class FixplanAgainstBruteForce : public ::testing::TestWithParam<Setting> {};

TEST_P(FixplanAgainstBruteForce, PerTickCountsAgree) {
  EXPECT_GT(runAgainstBruteForce(GetParam()).results, 0) << "the setting should produce results";
}

// Windows of one minute, so tuples expire and leaves empty and refill many times.
INSTANTIATE_TEST_SUITE_P(
    SmallSettings, FixplanAgainstBruteForce,
    ::testing::Values(Setting{"1 1 2 0.5 2 100 3 0 0 0 1", 300},
                      // Sparse keywords: chains go inactive and are activated again.
                      Setting{"1 1 2 0.1 2 10 4 0 0 0 1", 400},
                      // Regression: rebuilding a join before activating its left input
                      // lost results here from tick 28 on.
                      Setting{"1 1 2 0.05 2 5 4 0 0 0 1", 400},
                      Setting{"1 1 3 0.3 2 6 5 0 0 0 1", 200},
                      Setting{"1 1 2 0.2 4 6 4 0 0 0 1", 300},
                      Setting{"1 1 3 0.4 5 8 3 0 0 0 1", 200},
                      Setting{"1 1 1 0.3 3 4 4 0 0 0 1", 300},
                      // More probers than a store keeps keys for: a probe tests every entry's
                      // tuples, and an entry skipped or tested at the wrong place changes the
                      // counts. The second holds stores of many entries, and runs past the
                      // first expiries, so that stores skip the gaps expired entries leave.
                      Setting{"1 1 3 0.2 7 50 5 0 0 0 1", 60},
                      Setting{"1 1 3 0.3 7 5 4 0 0 0 1", 150}));

// Whole runs of the sparse settings, in which joins deactivate and rebuild again and again.
class FixplanSparseAgainstBruteForce : public ::testing::TestWithParam<Setting> {};

TEST_P(FixplanSparseAgainstBruteForce, PerTickCountsAgreeWhileJoinsRebuild) {
  const Outcome out = runAgainstBruteForce(GetParam());
  EXPECT_GT(out.results, 0);
  EXPECT_GT(out.reactivations, 100) << "the setting should exercise the lazy rebuild";
}

INSTANTIATE_TEST_SUITE_P(FullRuns, FixplanSparseAgainstBruteForce,
                         ::testing::ValuesIn(testing_support::sparseFullRuns()));

}  // namespace
