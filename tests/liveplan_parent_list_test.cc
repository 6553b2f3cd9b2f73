// Parent lists and their pool: links keep their order and indices through compaction and
// shrinking, and arrays go back to the pool, or to the allocator, as lists shrink.
#include <gtest/gtest.h>

#include <bit>
#include <utility>
#include <vector>

#include "liveplan/parent_list.h"

namespace {

using liveplan::LinkPool;
using liveplan::Operator;
using liveplan::ParentList;

// A distinct, never dereferenced parent per number.
Operator* parent(std::uintptr_t n) { return reinterpret_cast<Operator*>(n * 64 + 64); }

std::vector<Operator*> linksOf(const ParentList& list) {
  std::vector<Operator*> out;
  for (std::uint32_t i = 0; i < list.size(); ++i) out.push_back(list[i].op);
  return out;
}

struct ShrinkCase {
  std::uint32_t appended;
  std::uint32_t kept;  // every appended / kept-th link stays
  bool moves;          // the kept links fill a quarter of the array at most
};

class ParentListShrink : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ParentListShrink, KeepsOrderAndIndicesAndRoomForAsManyAgain) {
  const ShrinkCase c = GetParam();
  LinkPool pool;
  {
    ParentList list;
    for (std::uint32_t n = 0; n < c.appended; ++n) list.append(parent(n), pool);
    std::vector<Operator*> expected;
    const std::uint32_t step = c.appended / c.kept;
    for (std::uint32_t n = 0; n < c.appended; ++n) {
      if (n % step == 0) {
        expected.push_back(parent(n));
      } else {
        list.remove(n, pool);
      }
    }
    std::vector<std::uint32_t> movedTo;
    list.compact([&](const liveplan::ParentLink&, std::uint32_t i) { movedTo.push_back(i); });
    const liveplan::ParentLink* before = &list[0];
    list.shrink(pool);
    EXPECT_EQ(&list[0] != before, c.moves);
    EXPECT_EQ(linksOf(list), expected);
    EXPECT_EQ(pool.live(), static_cast<long>(expected.size()));
    // Links after the first are the ones compaction moved, to their new indices.
    for (std::size_t k = 0; k < movedTo.size(); ++k) EXPECT_EQ(movedTo[k], k + 1);

    const liveplan::ParentLink* shrunk = &list[0];
    const auto kept = static_cast<std::uint32_t>(expected.size());
    for (std::uint32_t n = 0; n < kept; ++n) list.append(parent(c.appended + n), pool);
    EXPECT_EQ(&list[0], shrunk) << "an append within the room left moved the links";
  }
  // The list's array, large or small, is freed with it or kept by the pool (ASan's leak check).
}

INSTANTIATE_TEST_SUITE_P(Cases, ParentListShrink,
                         ::testing::Values(ShrinkCase{1000, 10, true},   // large to small
                                           ShrinkCase{1000, 125, true},  // large to large
                                           ShrinkCase{1000, 500, false},
                                           ShrinkCase{16, 2, true},  // within the pooled sizes
                                           ShrinkCase{16, 8, false}));

// Small arrays come in powers of two; a larger one holds at most a quarter more than asked,
// and its length is one of eight per power of two.
TEST(LinkPool, ArrayLengths) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {1, 1},   {2, 2},   {3, 4},   {9, 16},      {16, 16},     {17, 20},
      {20, 20}, {21, 24}, {33, 40}, {1000, 1024}, {1025, 1280}, {100000, 114688}};
  for (const auto& [n, length] : cases) EXPECT_EQ(LinkPool::lengthFor(n), length) << n;
  for (std::uint32_t n = LinkPool::kLargestPooled + 1; n < 5000; ++n) {
    const std::uint32_t length = LinkPool::lengthFor(n);
    ASSERT_GE(length, n);
    ASSERT_LE(4 * length, 5 * n) << n;
    ASSERT_EQ(length % (std::bit_ceil(n) / 8), 0u) << n;
  }
}

// A list left without links gives its array back: a large one's bytes are credited at once.
TEST(ParentList, ShrinkingToNothingGivesTheArrayBack) {
  LinkPool pool;
  ParentList list;
  for (std::uintptr_t n = 0; n < 16; ++n) list.append(parent(n), pool);
  const std::uint64_t pooled = core::memoryAccount().charged;  // the chunks of the small sizes
  for (std::uintptr_t n = 16; n < 300; ++n) list.append(parent(n), pool);
  EXPECT_GE(core::memoryAccount().charged - pooled, 300 * sizeof(liveplan::ParentLink));
  for (std::uint32_t i = 0; i < 300; ++i) list.remove(i, pool);
  list.compact([](const liveplan::ParentLink&, std::uint32_t) { FAIL() << "nothing to move"; });
  list.shrink(pool);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(pool.live(), 0);
  EXPECT_EQ(core::memoryAccount().charged, pooled);
  list.append(parent(1), pool);
  EXPECT_EQ(linksOf(list), std::vector<Operator*>{parent(1)});
}

}  // namespace
