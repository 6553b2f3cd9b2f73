// The printed order of a non-quiet run: depth-first delivery, parents in attach order, probes
// in store order. Worked out by hand for "0 1 2 0.5 2 4 3 0 0 0 1" (N = 2, K = 2, D = 4,
// Tmax = 3) from the first ten ticks' tuples; a tuple of stream 0 joins one of stream 1 when
// its column 1 equals the other's column 0.
#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace {

// Networks, in cn.txt order: R1 (0,1)-(1,0)-(0,2), R2 (0,1)-(1,2), R3 (0,3),
// R4 (1,1)-(0,0)-(1,2), R5 (1,1)-(0,2), R6 (1,3).
constexpr const char* kFirstTenTicks =
    "now: 1\n\n0\n"
    // Tick 2: (0,1) meets the (1,2) tuple of tick 1 (R2), then (1,3) alone (R6).
    "now: 2\n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 1 keywords: 1 stream: 1 columns: 2 3 1 2 \n\n"
    "timestamp: 2 keywords: 0 1 stream: 1 columns: 2 2 3 3 \n\n"
    "2\n"
    "now: 3\n\n"
    "timestamp: 3 keywords: 0 1 stream: 0 columns: 1 2 2 2 \n\n"
    "3\n"
    "now: 4\n\n"
    "timestamp: 4 keywords: 0 1 stream: 0 columns: 3 1 2 3 \n\n"
    "4\n"
    // Tick 5: the new (0,1) joins the (1,0) tuple of tick 4 but no (0,2) completes it; the
    // new (1,2) completes R2 with the (0,1) of tick 2.
    "now: 5\n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 5 keywords: 1 stream: 1 columns: 2 3 2 1 \n\n"
    "5\n"
    "now: 6\n\n5\n"
    "now: 7\n\n5\n"
    "now: 8\n\n"
    "timestamp: 8 keywords: 0 1 stream: 0 columns: 2 1 2 2 \n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 8 keywords: 1 stream: 1 columns: 2 3 3 1 \n\n"
    "7\n"
    "now: 9\n\n"
    "timestamp: 9 keywords: 0 1 stream: 0 columns: 3 2 2 2 \n\n"
    "timestamp: 9 keywords: 0 1 stream: 1 columns: 1 1 1 2 \n\n"
    "9\n"
    // Tick 10: the (0,2) tuple reaches its first parent, R1's last join, which holds the pair
    // of ticks 5 and 4; then R5's join, probing the (1,1) leaf in store order (ticks 6, 7).
    // The (1,0) tuple then joins the (0,1) of tick 2 and R1's last join probes the (0,2)
    // leaf: ticks 6 and 7 match, ticks 1 and 10 do not.
    "now: 10\n\n"
    "timestamp: 5 keywords: 0 stream: 0 columns: 2 3 1 3 \n"
    "timestamp: 4 keywords: stream: 1 columns: 3 2 1 1 \n"
    "timestamp: 10 keywords: 1 stream: 0 columns: 2 3 2 3 \n\n"
    "timestamp: 6 keywords: 0 stream: 1 columns: 3 2 3 3 \n"
    "timestamp: 10 keywords: 1 stream: 0 columns: 2 3 2 3 \n\n"
    "timestamp: 7 keywords: 0 stream: 1 columns: 3 3 1 1 \n"
    "timestamp: 10 keywords: 1 stream: 0 columns: 2 3 2 3 \n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 10 keywords: stream: 1 columns: 2 3 3 2 \n"
    "timestamp: 6 keywords: 1 stream: 0 columns: 2 2 1 1 \n\n"
    "timestamp: 2 keywords: 0 stream: 0 columns: 2 2 1 1 \n"
    "timestamp: 10 keywords: stream: 1 columns: 2 3 3 2 \n"
    "timestamp: 7 keywords: 1 stream: 0 columns: 2 2 3 1 \n\n"
    "14\n";

TEST(FixplanGolden, FirstTenTicksPrintInPlanOrder) {
  testing_support::ScratchDir dir;
  // The whole run prints most of a million results; a file-size limit stops it after the
  // excerpt.
  testing_support::runIn(dir.path(), FIXPLAN_PATH,
                         testing_support::words("0 1 2 0.5 2 4 3 0 0 0 1"),
                         {"prlimit", "--fsize=65536", "--core=0"});
  const std::string result = testing_support::readFile(dir.file("result.txt"));
  const std::string expected = kFirstTenTicks;
  ASSERT_GE(result.size(), expected.size());
  EXPECT_EQ(result.substr(0, expected.size()), expected);
  EXPECT_TRUE(result.substr(expected.size()).starts_with("now: 11\n\n"));
}

}  // namespace
