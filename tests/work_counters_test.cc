// The work counters of the counting build: golden stats.txt figures for the identity settings
// (tools/identity-goldens --stats), the balance of the stored-result accounting, and the file's
// format.
#include "core/work_counters.h"

#include <gtest/gtest.h>

#include <map>

#include "core/store_index.h"
#include "core/tick_loop.h"
#include "fixplan/static_plan.h"
#include "liveplan/live_plan.h"
#include "tests/test_support.h"

namespace {

using testing_support::split;

struct StatsGolden {
  std::string program, values;
  std::vector<std::pair<std::string, std::string>> lines;  // stats.txt name and value
};

void PrintTo(const StatsGolden& g, std::ostream* os) { *os << g.program << " " << g.values; }

// One entry per program and setting, from the rows "program, values, name, value".
std::vector<StatsGolden> statsGoldens() {
  std::vector<StatsGolden> out;
  for (const auto& f : testing_support::dataRows("stats.tsv", 4)) {
    if (out.empty() || out.back().program != f[0] || out.back().values != f[1]) {
      out.push_back({f[0], f[1], {}});
    }
    out.back().lines.emplace_back(f[2], f[3]);
  }
  return out;
}

class StatsGoldens : public ::testing::TestWithParam<StatsGolden> {};

// Lines a variant build adds to stats.txt are not compared.
TEST_P(StatsGoldens, FiguresMatch) {
  if (!core::kCounting) GTEST_SKIP() << "built without STREAMKWS_WORK_COUNTERS";
  const StatsGolden& g = GetParam();
  testing_support::ScratchDir dir;
  const auto outcome = testing_support::runIn(dir.path(), testing_support::programPath(g.program),
                                              testing_support::words(g.values));
  ASSERT_EQ(outcome.status, 0) << outcome.stderrText;
  std::map<std::string, std::string> figures;
  for (const auto& line : split(testing_support::readFile(dir.file("stats.txt")), '\n')) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) figures[line.substr(0, colon)] = line.substr(colon + 2);
  }
  for (const auto& [name, value] : g.lines) {
    EXPECT_EQ(figures[name], value)
        << name
        << (name == "peak stored bytes" ? ": follows the store layout; after a layout change "
                                          "regenerate tests/data/stats.tsv"
                                          " with tools/identity-goldens --stats"
                                        : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Goldens, StatsGoldens, ::testing::ValuesIn(statsGoldens()),
                         testing_support::NameByRun());

// Every result a store takes in leaves it again, by purge, release or the store's end, so the
// peaks are measured against a true balance.
template <class Plan>
void expectBalancedAccounting(const char* values) {
  const core::RunParameters p = testing_support::params(values);
  core::Core c(p);
  const core::WorkCounters& work = c.run().work;
  {
    Plan plan(c);
    if constexpr (std::is_same_v<Plan, fixplan::StaticPlan>) {
      plan.buildPlan(testing_support::candidateNetworks(p));
    }
    core::ResultBuffer arrival(p.Tmax);
    for (int t = 0; t < 300; ++t) core::stepTick(c, plan, arrival);
    EXPECT_GT(work.liveStored, 0);
  }
  EXPECT_EQ(work.liveStored, 0);
  EXPECT_EQ(work.liveStoredBytes, 0);
}

TEST(WorkCounters, StoredResultsAreAllAccountedFor) {
  if (!core::kCounting) GTEST_SKIP() << "built without STREAMKWS_WORK_COUNTERS";
  expectBalancedAccounting<fixplan::StaticPlan>("1 1 3 0.3 3 10 4 0 0 0 1");
  expectBalancedAccounting<liveplan::LivePlan>("1 1 3 0.3 3 10 4 0 0 0 1");
}

TEST(WorkCounters, StatsFileHasFixedOrder) {
  core::WorkCounters w;
  w.probeSteps = 1;
  w.peakStoredBytes = 10;
  w.indexSteps = 7;
  // What the probes and purges visited comes last.
  EXPECT_EQ(
      w.report(),
      std::string("probe steps: 1\npurge steps: 0\nparent calls: 0\nstored results appended: 0\n"
                  "complete results: 0\njoins created: 0\njoins released: 0\n"
                  "peak live joins: 0\npeak stored results: 0\npeak stored bytes: 10\n") +
          "index steps: 7\n");
}

}  // namespace
