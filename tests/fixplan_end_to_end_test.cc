// fixplan's per-tick counts against the brute-force counter, which knows nothing of operators.
#include <gtest/gtest.h>

#include "core/tick_loop.h"
#include "fixplan/static_plan.h"
#include "tests/brute_force.h"
#include "tests/test_support.h"

namespace {

using testing_support::bruteNetworks;
using testing_support::candidateNetworks;
using testing_support::params;

using testing_support::Setting;

class FixplanAgainstBruteForce : public ::testing::TestWithParam<Setting> {};

TEST_P(FixplanAgainstBruteForce, PerTickCountsAgree) {
  const core::RunParameters p = params(GetParam().values);
  const auto records = candidateNetworks(p);
  core::Core c(p);
  fixplan::StaticPlan plan(c);
  plan.buildPlan(records);
  bruteforce::BruteForce brute(p, bruteNetworks(records));
  const std::int64_t total =
      bruteforce::expectSameCountsAsBruteForce(c, plan, brute, GetParam().ticks);
  EXPECT_GT(total, 0) << "the setting should produce results";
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
                      Setting{"1 1 1 0.3 3 4 4 0 0 0 1", 300}));

}  // namespace
