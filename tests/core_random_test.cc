/*
 * Pins the random sequence and the tuples made from it to exact values, so a change in seeding,
 * draw order or scaling fails here. generateTuple draws from the source it is handed, four values
 * for the columns and then one per keyword, so a tuple depends on how many draws came before it.
 */
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/random_source.h"
#include "core/tick_loop.h"

namespace {

TEST(RandomSource, FirstDrawsAfterStart) {
  core::RandomSource r;
  EXPECT_DOUBLE_EQ(r.draw(), 0.2853808990946861);
  EXPECT_DOUBLE_EQ(r.draw(), 0.2533581892659171);
  EXPECT_DOUBLE_EQ(r.draw(), 0.09346853100919404);
}

struct Expected {
  int tick, stream;
  std::uint16_t columns[4];
  core::KeywordSet keywords;
};

TEST(GenerateTuple, FirstTwoTicksOfTwoStreams) {
  // N = 2, K = 2, p = 0.5, D = 100.
  const Expected expected[] = {{1, 0, {29, 26, 10, 61}, 0b10},
                               {1, 1, {46, 93, 13, 42}, 0b10},
                               {2, 0, {40, 65, 3, 8}, 0b01},
                               {2, 1, {64, 57, 90, 88}, 0b11}};
  // One source serves all four rows, so their order matters: with K = 2 a tuple takes 6 draws, and
  // the second row starts at the seventh. The first draw, 0.2853..., times D = 100 is 28.5 and
  // gives column value 29.
  core::RandomSource r;
  for (const Expected& e : expected) {
    core::Tuple t;
    core::generateTuple(r, static_cast<core::Tick>(e.tick), 100, 2, 0.5, &t);
    SCOPED_TRACE(testing::Message() << "tick " << e.tick << " stream " << e.stream);
    EXPECT_EQ(t.timestamp, e.tick);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(t.columns[c], e.columns[c]);
    EXPECT_EQ(t.keywords, e.keywords);
  }
}

TEST(GenerateTuple, TinyDomainsGiveConstantColumns) {
  for (std::uint16_t d : {0, 1}) {
    core::RandomSource r;
    for (int i = 0; i < 50; ++i) {
      core::Tuple t;
      core::generateTuple(r, 1, d, 3, 0.5, &t);
      for (auto c : t.columns) ASSERT_EQ(c, d);
    }
  }
}

TEST(GenerateTuple, DrawsFourPlusKValues) {
  for (int k : {0, 3}) {
    core::RandomSource a;
    core::RandomSource b;
    core::Tuple t;
    core::generateTuple(a, 1, 100, k, 0.5, &t);
    for (int i = 0; i < 4 + k; ++i) b.draw();
    // Equal next draws show that both sources advanced equally far: 4 draws for K = 0, 7 for K =
    // 3.
    EXPECT_EQ(a.draw(), b.draw()) << "K = " << k;
    if (k == 0) {
      EXPECT_EQ(t.keywords, 0);
    }
  }
}

TEST(GenerateTuple, ProbabilityBounds) {
  core::RandomSource r;
  for (int i = 0; i < 100; ++i) {
    core::Tuple t;
    core::generateTuple(r, 1, 100, 8, 0.0, &t);
    ASSERT_EQ(t.keywords, 0);
    core::generateTuple(r, 1, 100, 8, 1.0, &t);
    ASSERT_EQ(t.keywords, 0xFF);
  }
}

}  // namespace
