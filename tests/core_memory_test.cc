// The memory budget: where its limits come from (fixture texts of /proc and /sys/fs/cgroup
// files) and the account that large allocations are charged to.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cn/cn_builder.h"
#include "cn/tuple_set_graph.h"
#include "core/block_cache.h"
#include "core/handle_pool.h"
#include "core/memory_budget.h"
#include "core/memory_limits.h"
#include "core/result_store.h"
#include "core/run_context.h"

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

TEST(MemoryLimits, MemAvailableOfMeminfo) {
  const std::string meminfo =
      "MemTotal:       24576000 kB\n"
      "MemFree:        22000000 kB\n"
      "MemAvailable:   23797200 kB\n"
      "Buffers:          102400 kB\n";
  EXPECT_EQ(core::memAvailableOf(meminfo), 23797200 * kKiB);
  // Kernels before 3.14 have no MemAvailable.
  EXPECT_EQ(core::memAvailableOf("MemTotal: 1024 kB\nMemFree: 512 kB\n"), std::nullopt);
  EXPECT_EQ(core::memAvailableOf("MemAvailable: lots\n"), std::nullopt);
  EXPECT_EQ(core::memAvailableOf(""), std::nullopt);
}

TEST(MemoryLimits, CgroupLimitTexts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {"4294967296\n", 4 * kGiB},
      {"max\n", std::nullopt},                  // v2: no limit
      {"9223372036854771712\n", std::nullopt},  // v1: no limit
      {"4611686018427387904\n", std::nullopt},  // 2^62
      {"4611686018427387903\n", 4611686018427387903u},
      {"", std::nullopt},  // a file that could not be read
      {"-1\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(core::cgroupLimitOf(c.text), c.limit) << c.text;
}

TEST(MemoryLimits, CgroupFilesOfTheProcessAndItsParents) {
  using Files = std::vector<std::string>;
  struct Case {
    const char* cgroup;  // text of /proc/self/cgroup
    Files files;
  };
  const Case cases[] = {
      {"0::/user.slice/job_7\n",
       {"/sys/fs/cgroup/user.slice/job_7/memory.max", "/sys/fs/cgroup/user.slice/memory.max",
        "/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/unified/user.slice/job_7/memory.max",
        "/sys/fs/cgroup/unified/user.slice/memory.max", "/sys/fs/cgroup/unified/memory.max"}},
      {"9:name=systemd:/\n4:memory:/process_api/4b9c\n1:cpu:/\n",
       {"/sys/fs/cgroup/memory/process_api/4b9c/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"5:cpuacct,memory:/a\n",
       {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"0::/a/./b/../c\n",
       {"/sys/fs/cgroup/a/c/memory.max", "/sys/fs/cgroup/a/memory.max", "/sys/fs/cgroup/memory.max",
        "/sys/fs/cgroup/unified/a/c/memory.max", "/sys/fs/cgroup/unified/a/memory.max",
        "/sys/fs/cgroup/unified/memory.max"}},
      // A cgroup outside the namespace's root shows as "/.."; it must not lead out of the mount.
      {"0::/../../etc\n", {}},
      {"4:memory:/a/../../../etc\n", {}},
      {"4:cpu:/a\ngarbage\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(core::cgroupLimitFiles(c.cgroup), c.files) << c.cgroup;
}

TEST(MemoryLimits, ByteCounts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"123456", 123456},
      {"64K", 64 * kKiB},
      {"300M", 300 * kMiB},
      {"2G", 2 * kGiB},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"12X", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5G", std::nullopt},
      {" 64M", std::nullopt},
      {"64 M", std::nullopt},
      {"64m", std::nullopt},
      {"99999999999999999999", std::nullopt},  // beyond 64 bits
      {"17179869184G", std::nullopt},          // 2^64 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(core::byteCountOf(c.text), c.bytes) << c.text;
}

TEST(MemoryLimits, ProcessPagesOfStatm) {
  const auto pages = core::processPagesOf("2345 812 640 93 0 180 0\n");
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->total, 2345u);
  EXPECT_EQ(pages->resident, 812u);
  EXPECT_FALSE(core::processPagesOf("2345"));
}

TEST(MemoryLimits, BudgetIsTheSmallestSource) {
  core::MemorySources none;
  EXPECT_EQ(core::memoryBudgetOf(none), core::kNoMemoryLimit);

  core::MemorySources s;
  s.resident = 4 * kMiB;
  s.addressSpace = 20 * kMiB;
  s.memAvailable = 16 * kGiB;
  EXPECT_EQ(core::memoryBudgetOf(s), 4 * kMiB + 14 * kGiB);
  s.cgroupLimits = {8 * kGiB, 2 * kGiB};
  EXPECT_EQ(core::memoryBudgetOf(s), 2 * kGiB - 256 * kMiB);
  // Of an address-space limit, what is mapped but not resident is taken already.
  s.addressSpaceLimit = 1 * kGiB;
  EXPECT_EQ(core::memoryBudgetOf(s), 1 * kGiB - 128 * kMiB - 16 * kMiB);
  s.addressSpaceLimit = 8 * kMiB;
  EXPECT_EQ(core::memoryBudgetOf(s), 0u);
  // The user's limit is for the resident memory: it keeps back its eighth as the others do, and
  // only ever lowers the budget.
  s.addressSpaceLimit.reset();
  s.userLimit = 2048 * kMiB;
  EXPECT_EQ(core::memoryBudgetOf(s), 1792 * kMiB);
  s.userLimit = 100 * kMiB;
  EXPECT_EQ(core::memoryBudgetOf(s), 87 * kMiB + 512 * 1024);
}

// A class must hold what was asked for, waste no more than a sixteenth (or malloc's 16-byte
// step), and name its own size by its index: a block is freed by the size of its class.
TEST(BlockCache, SizeClassesHoldTheBytesAskedForAndNameTheirSize) {
  struct Case {
    std::size_t bytes;
    int index;
    std::size_t classBytes;
  };
  // Classes are malloc's chunks of 16-byte steps less the chunk's own word.
  const Case cases[] = {
      {1, 1, 8},
      {8, 1, 8},
      {9, 2, 24},
      {504, 32, 504},
      {505, 33, 536},
      {536, 33, 536},
      {537, 34, 568},
      {1016, 48, 1016},
      {1017, 49, 1080},
      {65528, 144, 65528},
      {65529, 145, 69624},
      {(std::size_t{31} << 18) - 8, 255, (std::size_t{31} << 18) - 8},
      {(std::size_t{31} << 18) - 7, 0, (std::size_t{31} << 18) - 7},
  };
  for (const Case& c : cases) {
    const core::SizeClass s = core::sizeClassFor(c.bytes);
    EXPECT_EQ(s.index, c.index) << c.bytes;
    EXPECT_EQ(s.bytes, c.classBytes) << c.bytes;
  }
  int last = 0;
  for (std::size_t bytes = 1; bytes < (std::size_t{1} << 22); bytes += bytes / 7 + 1) {
    const core::SizeClass s = core::sizeClassFor(bytes);
    ASSERT_NE(s.index, 0) << bytes;
    EXPECT_GE(s.bytes, bytes);
    EXPECT_LE(s.bytes, std::max(bytes + 15, bytes + (bytes + 8) / 16)) << bytes;
    EXPECT_EQ(core::sizeClassBytes(s.index), s.bytes) << bytes;
    EXPECT_GE(s.index, last) << bytes;
    last = s.index;
  }
}

TEST(BlockCache, HandsBackTheLastBlockOfAClassWhileWithinItsShare) {
  core::BlockCache cache;
  const core::SizeClass small = core::sizeClassFor(1500);
  constexpr std::size_t kShare = core::BlockCache::kKeptShare;
  std::vector<void*> held;
  for (std::size_t i = 0; i < kShare + 2; ++i) held.push_back(cache.take(small));
  void* a = held.back();
  held.pop_back();
  void* b = held.back();
  held.pop_back();
  cache.give(a, small);  // kShare blocks still held: one may be kept
  EXPECT_EQ(cache.keptBytes(), small.bytes);
  cache.give(b, small);  // past the share: freed at once
  EXPECT_EQ(cache.keptBytes(), small.bytes);
  EXPECT_EQ(cache.take(small), a);  // the newest first: it is the one still in cache
  EXPECT_EQ(cache.keptBytes(), 0u);
  cache.give(a, small);
  // Another class is not served from these, and blocks past kMaxKeptBytes are never kept.
  const core::SizeClass other = core::sizeClassFor(3000);
  void* c = cache.take(other);
  EXPECT_NE(c, a);
  cache.give(c, other);
  const core::SizeClass large = core::sizeClassFor(core::BlockCache::kMaxKeptBytes + 1);
  cache.give(cache.take(large), large);
  EXPECT_EQ(cache.keptBytes(), small.bytes);
  for (void* p : held) cache.give(p, small);
  cache.clear();
  EXPECT_EQ(cache.keptBytes(), 0u);
}

TEST(HandlePool, ObjectsStayInPlaceAndTheLastDroppedIsMadeNext) {
  core::HandlePool<std::array<int, 3>> pool;
  std::vector<std::uint32_t> handles;
  std::vector<const std::array<int, 3>*> places;
  // Past a few chunks, so that the pool grows while objects are in use.
  for (int i = 0; i < 1000; ++i) {
    handles.push_back(pool.make());
    pool[handles.back()][0] = i + 1;
    places.push_back(&pool[handles.back()]);
  }
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(&pool[handles[i]], places[i]) << i;
    EXPECT_EQ(pool[handles[i]][0], i + 1) << i;
  }
  pool.drop(handles[5]);
  pool.drop(handles[700]);
  EXPECT_EQ(pool.make(), handles[700]);
  EXPECT_EQ(pool[handles[700]], (std::array<int, 3>{}));  // made anew, not as dropped
  EXPECT_EQ(pool.make(), handles[5]);
  const std::uint32_t fresh = pool.make();
  EXPECT_EQ(std::count(handles.begin(), handles.end(), fresh), 0);
  pool.clear();
}

// Each test charges the account of a run of its own.
class MemoryAccount : public ::testing::Test {
 protected:
  core::RunContext run_;
  core::RunScope scope_{run_};
  core::MemoryAccount& account = run_.memory;
};

TEST_F(MemoryAccount, ChargeBeyondTheBudgetThrowsAndChargesNothing) {
  account.budget = 1000;
  core::chargeMemory(600);
  try {
    core::chargeMemory(401);
    FAIL() << "no OutOfMemory";
  } catch (const core::OutOfMemory& e) {
    EXPECT_EQ(e.needed, 1001u);
    EXPECT_EQ(e.available, 1000u);
  }
  EXPECT_EQ(account.charged, 600u);
  core::chargeMemory(400);  // up to the budget exactly
  core::releaseMemory(1000);
  EXPECT_EQ(account.charged, 0u);
  // A size that saturated is refused, however much is left.
  EXPECT_THROW(core::chargeMemory(core::memoryProduct(std::uint64_t{1} << 40, 1 << 30)),
               core::OutOfMemory);
  // What the process held before the budget was set may be above it already.
  account = {2000, 1000};
  EXPECT_THROW(core::chargeMemory(1), core::OutOfMemory);
}

TEST_F(MemoryAccount, ChargesLastAsLongAsTheirOwners) {
  {
    core::MemoryCharge a(100);
    core::MemoryCharge b;
    b.grow(50);
    b.resize(20);
    EXPECT_EQ(account.charged, 120u);
    core::MemoryCharge c(std::move(a));
    EXPECT_EQ(account.charged, 120u);
  }
  EXPECT_EQ(account.charged, 0u);
}

TEST_F(MemoryAccount, StoreBlocksAreChargedAndGivenBack) {
  const core::Tuple t{};
  const core::Tuple* tuples[2] = {&t, &t};
  const core::PartialResult r{100, 1, 2, tuples};
  {
    core::ResultStore store(2);
    for (int i = 0; i < 1000; ++i) store.append(r);
    // 1000 entries of two pointers and a header, in a block that doubles.
    EXPECT_GE(account.charged, 1000 * (2 * sizeof(void*) + 4));
    EXPECT_LE(account.charged, 2 * 1000 * (2 * sizeof(void*) + 4));
  }
  EXPECT_EQ(account.charged, 0u);
  // A store that would grow past the budget throws before it grows, keeping what it holds.
  account.budget = 4096;
  core::ResultStore store(2);
  std::size_t kept = 0;
  const auto fill = [&] {
    for (;; ++kept) store.append(r);
  };
  EXPECT_THROW(fill(), core::OutOfMemory);
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(store.size(), kept);
  EXPECT_LE(account.charged, 4096u);
}

// Key tables come from a pool that grows by chunks, each charged. A store that runs out of
// memory making its key table (as a run that stops out of memory) must leave every other
// store's key table where the stores find it: they are still read, and dropped at the end.
TEST_F(MemoryAccount, StoresFindTheirKeyTablesAfterOneRanOutMakingIts) {
  const core::Tuple t{{3, 3, 3, 3}, 0, 1};
  const core::Tuple* tuples[1] = {&t};
  const core::PartialResult r{100, 1, 1, tuples};
  std::deque<core::ResultStore> stores;
  // Until the pool's list of chunks is full: the next chunk needs a longer list first.
  for (int i = 0; i < 16 * 256; ++i) {
    stores.emplace_back(1).addKey(0, 0, 1);
    stores.back().append(r);
  }
  // Room for the longer list, not for the chunk.
  account.budget = account.charged + 1024;
  EXPECT_THROW(stores.emplace_back(1).addKey(0, 0, 1), core::OutOfMemory);
  for (const core::ResultStore& s : stores) {
    if (!s.isEmpty()) {
      ASSERT_EQ(s.keyBits(0), core::keyBit(3));
    }
  }
}

TEST_F(MemoryAccount, BuilderRoomFollowsTheTreesNotTmax) {
  const core::JoinGraph joins(2);
  const cn::TupleSetGraph graph(joins, 2);
  const std::uint64_t before = account.charged;
  cn::CnBuilder builder(graph, 100000000);
  EXPECT_LT(account.charged - before, 4096u);
  // A path of 40 slots alternating between the two streams.
  builder.makeRoom(40);
  builder.push(-1, graph.nodeId(0, 1));
  for (int i = 1; i < 40; ++i) builder.push(i - 1, graph.nodeId(i % 2, 0));
  EXPECT_EQ(builder.length(), 40);
  EXPECT_EQ(builder.slot(39).parent, 38);
  EXPECT_EQ(builder.slot(0).node, graph.nodeId(0, 1));
  EXPECT_LT(account.charged - before, 40 * 4 * sizeof(cn::CnSlot));
}

}  // namespace
