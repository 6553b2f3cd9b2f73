// liveplan as a whole: per-tick counts against the brute-force counter, the files a run leaves,
// its agreement with fixplan, and the printed order of a small run worked out by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/tick_loop.h"
#include "liveplan/live_plan.h"
#include "tests/brute_force.h"
#include "tests/test_networks.h"
#include "tests/test_support.h"

namespace {

using testing_support::countLines;
using testing_support::params;
using testing_support::readFile;
using testing_support::runIn;
using testing_support::ScratchDir;
using testing_support::words;

using testing_support::Setting;

struct Outcome {
  std::int64_t results;
  std::uint64_t released;  // joins destroyed during the run
};

Outcome runAgainstBruteForce(const Setting& s) {
  const core::RunParameters p = params(s.values);
  core::Core c(p);
  liveplan::LivePlan plan(c);
  bruteforce::BruteForce brute(
      p, bruteforce::enumerateNetworks(p.streamCount, p.keywordCount, p.Tmax));
  const std::int64_t results = bruteforce::expectSameCountsAsBruteForce(c, plan, brute, s.ticks);
  return {results, plan.joinsReleased()};
}

class LiveplanAgainstBruteForce : public ::testing::TestWithParam<Setting> {};

TEST_P(LiveplanAgainstBruteForce, PerTickCountsAgree) {
  EXPECT_GT(runAgainstBruteForce(GetParam()).results, 0) << "the setting should produce results";
}

// One-minute windows, so tuple sets empty and fill again and joins are released and remade.
INSTANTIATE_TEST_SUITE_P(SmallSettings, LiveplanAgainstBruteForce,
                         ::testing::Values(Setting{"1 1 2 0.5 2 100 3 0 0 0 1", 300},
                                           Setting{"1 1 2 0.1 2 10 4 0 0 0 1", 400},
                                           Setting{"1 1 2 0.05 2 5 4 0 0 0 1", 400},
                                           Setting{"1 1 3 0.3 2 12 5 0 0 0 1", 100},
                                           Setting{"1 1 2 0.2 4 12 4 0 0 0 1", 200},
                                           Setting{"1 1 3 0.4 5 8 3 0 0 0 1", 120},
                                           Setting{"1 1 1 0.3 3 4 4 0 0 0 1", 300},
                                           Setting{"1 1 3 0.1 3 24 5 0 0 0 1", 90},
                                           // More probers than a store keeps keys for.
                                           Setting{"1 1 3 0.2 7 50 5 0 0 0 1", 60},
                                           Setting{"1 1 3 0.3 7 5 4 0 0 0 1", 150}));

// Whole runs of the sparse settings, in which joins are destroyed and made again and again.
class LiveplanSparseAgainstBruteForce : public ::testing::TestWithParam<Setting> {};

TEST_P(LiveplanSparseAgainstBruteForce, PerTickCountsAgreeWhileJoinsComeAndGo) {
  const Outcome out = runAgainstBruteForce(GetParam());
  EXPECT_GT(out.results, 0);
  EXPECT_GT(out.released, 100u);
}

INSTANTIATE_TEST_SUITE_P(FullRuns, LiveplanSparseAgainstBruteForce,
                         ::testing::ValuesIn(testing_support::sparseFullRuns()));

TEST(LiveplanProgram, NeverTouchesCnFileAndLogsOnePairAfterTheRun) {
  std::string first;
  for (const char* values : {"1 1 2 0.5 2 100 3 0 0 0 1", "1 1 2 0.5 2 100 3 1 1 1 0"}) {
    ScratchDir dir;
    testing_support::writeFile(dir.file("cn.txt"), "not a network file\n");
    const auto outcome = runIn(dir.path(), LIVEPLAN_PATH, words(values));
    ASSERT_EQ(outcome.status, 0) << outcome.stderrText;
    EXPECT_EQ(outcome.stderrText, std::string(180, '.')) << "no enumeration messages";
    EXPECT_EQ(readFile(dir.file("cn.txt")), "not a network file\n") << values;
    const std::string result = readFile(dir.file("result.txt"));
    if (first.empty()) first = result;
    EXPECT_EQ(result, first) << "values 8 to 11 change nothing";
    const std::string log = readFile(dir.file("log.txt"));
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_TRUE(log.starts_with("CPU time: ")) << log;
    EXPECT_TRUE(log.ends_with("\nOutput counter: 12262\n")) << log;
    EXPECT_EQ(std::filesystem::exists(dir.file("stats.txt")), core::kCounting);
  }
  ScratchDir fresh;
  ASSERT_EQ(runIn(fresh.path(), LIVEPLAN_PATH, words("1 1 2 0.5 2 100 3 0 0 0 1")).status, 0);
  EXPECT_FALSE(std::filesystem::exists(fresh.file("cn.txt")));
}

// The two plans find the same results in every tick; only the order of printing may differ.
class LiveplanAgainstFixplan : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveplanAgainstFixplan, SameCountLines) {
  ScratchDir live;
  ScratchDir fixed;
  ASSERT_EQ(runIn(live.path(), LIVEPLAN_PATH, words(GetParam())).status, 0);
  ASSERT_EQ(runIn(fixed.path(), FIXPLAN_PATH, words(GetParam())).status, 0);
  const auto a = countLines(readFile(live.file("result.txt")));
  const auto b = countLines(readFile(fixed.file("result.txt")));
  ASSERT_EQ(a.size(), 18000u);
  ASSERT_EQ(b.size(), 18000u);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "tick " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Settings, LiveplanAgainstFixplan,
                         ::testing::Values("1 1 2 0.5 2 100 4 0 0 0 1", "1 1 2 0.3 3 50 4 0 0 0 1",
                                           "1 1 3 0.2 3 100 5 0 0 0 1",
                                           "0 1 2 0.3 3 100 3 0 0 0 1"));

std::vector<const char*> sparseValues() {
  std::vector<const char*> out;
  for (const Setting& s : testing_support::sparseFullRuns()) out.push_back(s.values);
  return out;
}

INSTANTIATE_TEST_SUITE_P(SparseSettings, LiveplanAgainstFixplan,
                         ::testing::ValuesIn(sparseValues()));

// "0 1 2 0.4 2 4 4 0 0 0 1": N = 2, K = 2, D = 4, Tmax = 4. A tuple of stream 0 joins one of
// stream 1 when its column 1 equals the other's column 0. Tuples of the first eight ticks,
// stream 0 then 1, as (columns 0 and 1; tuple set): 1: (1 1; (0,2)) (2 3; (1,2)); 2: (2 2;
// (0,1)) (2 2; (1,3)); 3: (1 2; (0,1)) (1 2; (1,2)); 4: (3 1; (0,3)) (3 2; (1,0)); 5: (2 3;
// (0,1)) (2 3; (1,0)); 6: (2 2; (0,0)) (3 2; (1,0)); 7: (2 2; (0,2)) (3 3; (1,1)); 8: (2 1;
// (0,2)) (2 3; (1,2)).
//
// Joins appear in data order: (0,1) makes [R,(1,0)], [R,(1,1)] and the network [R,(1,2)] at
// tick 2; [R,(1,0)] first stores at tick 5 and makes [R,(1,0),(0,0)], [R,(1,0),R] and the
// network [R,(1,0),(0,2)]; [R,(1,0),(0,0)] first stores at tick 6 and makes the network
// [R,(1,0),(0,0),(1,2)]. So (1,2)'s parents are the two-slot network first, then the four-slot
// one, the reverse of the enumeration's order, and tick 8 prints the pairs before the chains.
constexpr const char* kFirstEightTicks =
    "now: 1\n\n0\n"
    // Tick 2: (0,1) joins the (1,2) tuple of tick 1; then (1,3) alone.
    "now: 2\n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 1 keywords: 1 stream: 1 columns: 2 3 1 2 \n\n"
    "timestamp: 2 keywords: 0 1 stream: 1 columns: 2 2 3 3 \n\n"
    "2\n"
    "now: 3\n\n"
    "timestamp: 3 keywords: 0 stream: 0 columns: 1 2 2 2 \n"
    "timestamp: 1 keywords: 1 stream: 1 columns: 2 3 1 2 \n\n"
    "3\n"
    "now: 4\n\n"
    "timestamp: 4 keywords: 0 1 stream: 0 columns: 3 1 2 3 \n\n"
    "4\n"
    // Tick 5: pairs of (0,1) and (1,0) form, and [R,(1,0),R] keeps (t2, t5, t3) and (t3, t5,
    // t2), but nothing completes.
    "now: 5\n\n4\n"
    // Tick 6: the (0,0) tuple extends the pairs (t2, t5) and (t3, t5) in [R,(1,0)]'s store
    // order; each reaches the new network at once and meets the (1,2) tuple of tick 1.
    "now: 6\n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 5 keywords: stream: 1 columns: 2 3 2 1 \n"
    "timestamp: 6 keywords: stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 1 keywords: 1 stream: 1 columns: 2 3 1 2 \n\n"
    "timestamp: 3 keywords: 0 stream: 0 columns: 1 2 2 2 \n"
    "timestamp: 5 keywords: stream: 1 columns: 2 3 2 1 \n"
    "timestamp: 6 keywords: stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 1 keywords: 1 stream: 1 columns: 2 3 1 2 \n\n"
    "6\n"
    "now: 7\n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 5 keywords: stream: 1 columns: 2 3 2 1 \n"
    "timestamp: 7 keywords: 1 stream: 0 columns: 2 2 3 1 \n\n"
    "timestamp: 3 keywords: 0 stream: 0 columns: 1 2 2 2 \n"
    "timestamp: 5 keywords: stream: 1 columns: 2 3 2 1 \n"
    "timestamp: 7 keywords: 1 stream: 0 columns: 2 2 3 1 \n\n"
    "8\n"
    "now: 8\n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 8 keywords: 1 stream: 1 columns: 2 3 3 1 \n\n"
    "timestamp: 3 keywords: 0 stream: 0 columns: 1 2 2 2 \n"
    "timestamp: 8 keywords: 1 stream: 1 columns: 2 3 3 1 \n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 5 keywords: stream: 1 columns: 2 3 2 1 \n"
    "timestamp: 6 keywords: stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 8 keywords: 1 stream: 1 columns: 2 3 3 1 \n\n"
    "timestamp: 3 keywords: 0 stream: 0 columns: 1 2 2 2 \n"
    "timestamp: 5 keywords: stream: 1 columns: 2 3 2 1 \n"
    "timestamp: 6 keywords: stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 8 keywords: 1 stream: 1 columns: 2 3 3 1 \n\n"
    "12\n";

TEST(LiveplanGolden, FirstEightTicksPrintInCreationOrder) {
  ScratchDir dir;
  // The whole run prints millions of results; a file-size limit stops it after the excerpt.
  const auto outcome = runIn(dir.path(), LIVEPLAN_PATH, words("0 1 2 0.4 2 4 4 0 0 0 1"),
                             {"prlimit", "--fsize=4096", "--core=0"});
  EXPECT_NE(outcome.status, 0) << "stopped by the limit";
  const std::string result = readFile(dir.file("result.txt"));
  const std::string expected = std::string(kFirstEightTicks) + "now: 9\n\n";
  ASSERT_LT(expected.size(), 4096u);
  ASSERT_GE(result.size(), expected.size());
  EXPECT_EQ(result.substr(0, expected.size()), expected);
}

}  // namespace
