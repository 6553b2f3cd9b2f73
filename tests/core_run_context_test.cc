// Two runs in one process keep apart: what the stores of one charge, count and hand back is
// that run's own, whichever run the thread worked for in between.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/partial_result.h"
#include "core/result_store.h"
#include "core/run_context.h"

namespace {

// The same stores in each run: a keyed one, and one that keeps counts only, whose append hands
// its result back in a buffer of the run's stores.
struct Stores {
  core::ResultStore keyed{1};
  core::ResultStore counted{1};

  // Appends the result of one tuple to both; returns what the counting store handed back.
  core::PartialResult fill(const core::Tuple* const* t) {
    keyed.addKey(0, 0, 1);
    keyed.append({100, 1, 1, t});
    counted.keepCountsOnly(true);
    return counted.append({100, 1, 1, t});
  }
};

TEST(RunContext, TwoRunsInOneThreadKeepApart) {
  core::Tuple a{};
  core::Tuple b{};
  a.columns[0] = 5;
  b.columns[0] = 9;
  const core::Tuple* ta = &a;
  const core::Tuple* tb = &b;
  core::RunContext first;
  core::RunContext second;
  const core::RunScope inFirst(first);
  Stores ofFirst;
  const core::PartialResult handed = ofFirst.fill(&ta);
  const std::uint64_t charged = first.memory.charged;
  const core::WorkCounters counts = first.work;
  EXPECT_GT(charged, 0u);
  {
    const core::RunScope inSecond(second);
    Stores ofSecond;
    EXPECT_EQ(ofSecond.fill(&tb).tuples[0], tb);
    EXPECT_EQ(ofSecond.keyed.keyBits(0), core::keyBit(9));
    EXPECT_EQ(second.memory.charged, charged);
  }
  EXPECT_EQ(first.memory.charged, charged);
  EXPECT_EQ(first.work.storedAppended, counts.storedAppended);
  if constexpr (core::kCounting) {
    EXPECT_EQ(second.work.storedAppended, 2u);
  }
  EXPECT_EQ(handed.tuples[0], ta);
  EXPECT_EQ(ofFirst.keyed.keyBits(0), core::keyBit(5));
  EXPECT_EQ(ofFirst.keyed.entry(0).tuples[0], ta);
}

}  // namespace
