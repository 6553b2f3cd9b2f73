#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/partial_result.h"
#include "core/probe.h"
#include "core/result_store.h"

namespace {

constexpr int kW = 60;

core::Tuple tupleAt(core::Tick ts, std::uint16_t c0 = 0, std::uint16_t c1 = 0) {
  core::Tuple t{};
  t.timestamp = ts;
  t.columns[0] = c0;
  t.columns[1] = c1;
  return t;
}

TEST(ResultBuffer, FreshAndOneTuple) {
  core::ResultBuffer b(3);
  EXPECT_EQ(b.view().length, 0);
  EXPECT_EQ(b.view().expiry, core::kNoTick);
  EXPECT_EQ(b.view().newest, core::kNoTick);
  const core::Tuple t = tupleAt(7);
  b.initFromTuple(&t, kW);
  EXPECT_EQ(b.view().expiry, 67);
  EXPECT_EQ(b.view().newest, 7);
}

TEST(ResultBuffer, ExtendTracksOldestAndNewest) {
  const core::Tuple ten = tupleAt(10), twelve = tupleAt(12), five = tupleAt(5);
  core::ResultBuffer b(2);
  b.initFromTuple(&ten, kW);
  b.extend(&twelve, kW);
  EXPECT_EQ(b.view().expiry, 70);
  EXPECT_EQ(b.view().newest, 12);
  b.initFromTuple(&ten, kW);
  b.extend(&five, kW);
  EXPECT_EQ(b.view().expiry, 65);
  EXPECT_EQ(b.view().newest, 10);
  EXPECT_EQ(b.view().length, 2);
}

TEST(TryExtend, JoinAndDuplicateTests) {
  // Stream 0 column 1 against stream 1 column 0.
  const core::JoinKey key{0, 1, 0};
  const core::Tuple a = tupleAt(10, 0, 42), match = tupleAt(11, 42), other = tupleAt(11, 41);
  core::ResultBuffer left(3), out(3);
  left.initFromTuple(&a, kW);
  EXPECT_TRUE(core::tryExtend(left.view(), &match, key, kW, &out));
  EXPECT_EQ(out.view().length, 2);
  EXPECT_EQ(out.view().tuples[1], &match);

  core::ResultBuffer untouched(3);
  EXPECT_FALSE(core::tryExtend(left.view(), &other, key, kW, &untouched));
  EXPECT_EQ(untouched.view().length, 0);
  // A tuple already in the result is refused even though the predicate holds.
  const core::Tuple self = tupleAt(10, 42, 42);
  left.initFromTuple(&self, kW);
  EXPECT_FALSE(core::tryExtend(left.view(), &self, key, kW, &untouched));
  EXPECT_EQ(untouched.view().length, 0);
}

// Entries with the given expiry ticks, each on its own tuple.
struct StoreFixture {
  explicit StoreFixture(std::vector<core::Tick> expiries) : tuples(expiries.size()) {
    for (std::size_t i = 0; i < expiries.size(); ++i) {
      tuples[i] = tupleAt(static_cast<core::Tick>(expiries[i] - kW));
      const core::Tuple* p = &tuples[i];
      store.append({expiries[i], tuples[i].timestamp, 1, &p});
    }
  }
  std::vector<int> expiries() {
    store.closeGaps();
    std::vector<int> out;
    for (std::size_t i = 0; i < store.size(); ++i) out.push_back(store.entry(i).expiry);
    return out;
  }
  std::vector<core::Tuple> tuples;
  core::ResultStore store;
};

TEST(ResultStore, PurgeRemovesAtOrBeforeNowAnywhere) {
  struct Case {
    std::vector<core::Tick> before;
    core::Tick now;
    std::vector<int> after;
    bool removed;
  };
  const Case cases[] = {
      {{100, 101, 102}, 100, {101, 102}, true},  // head
      {{101, 100, 102}, 100, {101, 102}, true},  // middle
      {{101, 102, 100}, 100, {101, 102}, true},  // tail
      {{100, 90, 99}, 100, {}, true},            // all
      {{101, 101}, 100, {101, 101}, false},      // nothing: expiry now + 1 stays
      {{100, 105, 100, 106, 99}, 100, {105, 106}, true},
  };
  for (const Case& c : cases) {
    StoreFixture f(c.before);
    EXPECT_EQ(f.store.purgeExpired(c.now), c.removed);
    EXPECT_EQ(f.expiries(), c.after);
    EXPECT_EQ(f.store.isEmpty(), c.after.empty());
  }
}

TEST(ResultStore, AppendAfterRemovingTailAndOldest) {
  StoreFixture f({200, 150});
  EXPECT_TRUE(f.store.purgeExpired(150));
  const core::Tuple t = tupleAt(140);
  const core::Tuple* p = &t;
  f.store.append({200, 140, 1, &p});
  EXPECT_EQ(f.expiries(), (std::vector<int>{200, 200}));
  EXPECT_EQ(f.store.firstTupleAt(1), &t);
  f.store.removeOldest();
  f.store.removeOldest();
  EXPECT_TRUE(f.store.isEmpty());
}

TEST(ResultStore, RemoveOldestKeepsOrderOverManyEntries) {
  std::vector<core::Tick> expiries;
  for (int i = 0; i < 300; ++i) expiries.push_back(static_cast<core::Tick>(1000 + i));
  // 150 leave a store large enough to be indexed, its entries moved down and not yet counted
  // by expiry when the purge comes; 250 leave a small one.
  for (const int removed : {150, 250}) {
    SCOPED_TRACE(removed);
    StoreFixture f(expiries);
    for (int i = 0; i < removed; ++i) f.store.removeOldest();
    const std::size_t left = 300 - static_cast<std::size_t>(removed);
    ASSERT_EQ(f.store.size(), left);
    for (std::size_t i = 0; i < left; ++i) {
      EXPECT_EQ(f.store.entry(i).expiry, 1000 + static_cast<std::size_t>(removed) + i);
    }
    EXPECT_TRUE(f.store.purgeExpired(1260));
    EXPECT_EQ(f.store.earliestExpiry(), 1261);  // exact after a purge
    EXPECT_TRUE(f.store.purgeExpired(1270));
    EXPECT_EQ(f.expiries().front(), 1271);
    EXPECT_EQ(f.store.size(), 29u);
  }
}

// A store holds memory in step with its entries: stores that peaked once and went quiet would
// otherwise keep their peak for the whole run.
TEST(ResultStore, GivesBackWhatItNoLongerNeeds) {
  std::vector<core::Tick> expiries;
  for (int i = 0; i < 1000; ++i) expiries.push_back(static_cast<core::Tick>(1000 + i));
  StoreFixture f(expiries);
  const std::size_t peak = f.store.heldBytes();
  EXPECT_GE(peak, 1000 * (sizeof(core::Tuple*) + 2 * sizeof(core::Tick)));
  EXPECT_TRUE(f.store.purgeExpired(1989));  // ten left, at the back of the block
  EXPECT_LE(f.store.heldBytes(), peak / 16);
  std::vector<int> left;
  for (int i = 1990; i < 2000; ++i) left.push_back(i);
  EXPECT_EQ(f.expiries(), left);
  while (!f.store.isEmpty()) f.store.removeOldest();
  EXPECT_EQ(f.store.heldBytes(), 0u);
  // Refilled after emptying, it starts small again.
  const core::Tuple t = tupleAt(50);
  const core::Tuple* p = &t;
  f.store.append({110, 50, 1, &p});
  EXPECT_LT(f.store.heldBytes(), peak / 16);
  f.store.clear();
  EXPECT_EQ(f.store.heldBytes(), 0u);
}

// Reproducible draws below n for the randomised store tests.
struct Draws {
  unsigned seed;
  unsigned operator()(unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  }
};

// Keys and key bits must follow the entries through appends at any width, purges anywhere,
// removals at the front, reclaims and key growth: a key out of step with its entry, or a clear
// bit for a value still stored, makes probes miss results.
TEST(ResultStore, KeysAndKeyBitsFollowTheEntries) {
  constexpr int kWidth = 2;
  std::vector<core::Tuple> pool(512);
  Draws next{12345};
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // Values 0..199: several share a bit (value mod 64).
    pool[i] = tupleAt(static_cast<core::Tick>(i), static_cast<std::uint16_t>(next(200)),
                      static_cast<std::uint16_t>(next(200)));
  }
  core::ResultStore store(kWidth);
  const int early = store.addKey(1, 0, core::ResultStore::kMaxKeys);
  int late = -1;
  auto check = [&](int step) {
    store.closeGaps();
    for (const auto& [k, pos, column] : {std::tuple{early, 1, 0}, std::tuple{late, 0, 1}}) {
      if (k < 0) continue;
      for (std::size_t i = 0; i < store.size(); ++i) {
        const std::uint16_t value = store.tuplesAt(i)[pos]->columns[column];
        ASSERT_EQ(store.keys(k)[i], value) << "step " << step << " entry " << i;
        ASSERT_NE(store.keyBits(k) & core::keyBit(value), 0u) << "step " << step;
      }
    }
  };
  for (int step = 0; step < 3000; ++step) {
    const unsigned op = next(10);
    if (op < 6) {
      const core::Tuple* pair[kWidth] = {&pool[next(512)], &pool[next(512)]};
      store.append({static_cast<core::Tick>(100 + next(50)), 0, kWidth, pair});
    } else if (op < 8 && !store.isEmpty()) {
      store.removeOldest();
    } else if (op == 8) {
      store.purgeExpired(static_cast<core::Tick>(100 + next(50)));
    } else if (late < 0 && step > 500 && !store.isEmpty()) {
      // The newest result may be on its way up while its store gets a key for a new parent.
      const core::PartialResult newest = store.entry(store.size() - 1);
      const std::vector<const core::Tuple*> before(newest.tuples, newest.tuples + kWidth);
      late = store.addKey(0, 1, core::ResultStore::kMaxKeys);  // backfilled over what is stored
      EXPECT_EQ(std::vector<const core::Tuple*>(newest.tuples, newest.tuples + kWidth), before);
    }
    check(step);
  }
  EXPECT_GE(late, 0);
  store.clear();
  EXPECT_EQ(store.keyBits(early), 0u);
}

// A plain list of the two-tuple entries a store holds, oldest first, against which its
// appends, purges and probes are checked.
struct ListModel {
  static constexpr int kWidth = 2;
  struct Entry {
    core::Tick expiry;
    const core::Tuple* tuples[kWidth];
  };
  std::vector<Entry> entries;

  void append(core::ResultStore& store, const Entry& e, core::Tick now) {
    store.append({e.expiry, now, kWidth, e.tuples});
    entries.push_back(e);
  }
  // Whether the purge removed anything; the list purged alike.
  ::testing::AssertionResult purge(core::ResultStore& store, core::Tick now) {
    const auto before = entries.size();
    std::erase_if(entries, [now](const Entry& e) { return e.expiry <= now; });
    if (store.purgeExpired(now) != (entries.size() != before)) {
      return ::testing::AssertionFailure() << "the purge at " << now << " removed otherwise";
    }
    if (store.size() != entries.size()) {
      return ::testing::AssertionFailure() << store.size() << " entries, not " << entries.size();
    }
    return ::testing::AssertionSuccess();
  }
  // A probe from the right by value at column `column` of the tuple at `pos`, through store key
  // `key`, finds the tuples of the same entries as the list, in the same order.
  ::testing::AssertionResult probeFinds(const core::ResultStore& store, int key, int pos,
                                        int column, std::uint16_t value, core::Tick now) const {
    core::Tuple probe = tupleAt(now, value);
    std::vector<const core::Tuple*> found, want;
    const core::JoinKey joinKey{static_cast<std::uint16_t>(pos), static_cast<std::uint8_t>(column),
                                0};
    core::probeLeft(store, &probe, joinKey, key, [&](const core::PartialResult& e) {
      found.insert(found.end(), e.tuples, e.tuples + kWidth);
    });
    for (const Entry& e : entries) {
      if (e.tuples[pos]->columns[column] == value) {
        want.insert(want.end(), e.tuples, e.tuples + kWidth);
      }
    }
    if (found != want) {
      return ::testing::AssertionFailure()
             << "key " << key << " value " << value << ": found " << found.size() / kWidth
             << " entries, not " << want.size() / kWidth;
    }
    // No entry holds the probing tuple, so a probe by the key that only counts finds as many.
    if (key < 0) return ::testing::AssertionSuccess();
    const std::size_t counted = core::countKeyMatches(store, key, value);
    if (counted == want.size() / kWidth) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "key " << key << " value " << value << ": counted "
                                         << counted << " entries, not " << want.size() / kWidth;
  }
};

// A probe must find exactly the entries a scan of a plain list finds, oldest first, while purges
// remove entries anywhere (an indexed store leaves gaps that its chains skip), the oldest goes,
// the store grows and gets a key over stored entries, and time runs on past the window, also
// while the store is not purged (a lazy join's), so that entries come long after the last
// purge. Values fall in classes of value & 63, as the key bits take them.
TEST(ResultStore, ProbesFindWhatAScanOfTheEntriesFinds) {
  auto range = [](std::uint16_t from, std::uint16_t n) {
    std::vector<std::uint16_t> v(n);
    for (std::uint16_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(from + i);
    return v;
  };
  auto join = [](std::vector<std::uint16_t> a, const std::vector<std::uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    std::vector<std::uint16_t> stored, probed;
  } cases[] = {
      // Probes of absent values whose key bits are set must find nothing.
      {"a class per value", range(0, 12), join(range(0, 12), range(64, 12))},
      {"two values per class", join(range(0, 6), range(64, 6)),
       join(join(range(0, 6), range(64, 6)), range(128, 6))},
      {"many classes", range(0, 40), range(0, 40)},
      // A value from 256 on moves the chain ends of the smaller ones to tables by hash.
      {"values past a table by value", join(range(200, 40), range(300, 1)),
       join(join(range(196, 48), range(300, 1)), range(556, 1))},
  };
  const struct {
    const char* name;
    int probeEvery;
    core::Tick lifetime, spread;
    bool jumps;    // now leaps past every entry now and then
    bool chained;  // the store chains its first key at some point, where it may index
  } regimes[] = {
      // Probed at every step a store chains its keys; probed seldom it scans them, gaps and all.
      {"chained, expiring at random", 1, 1, 300, true, true},
      {"scanned, expiring at random", 150, 1, 300, true, false},
      // The oldest go first: a full block moves its entries down in place, their chains with
      // them, some still starting at gaps the front passed.
      {"chained, expiring about in order", 1, 120, 8, false, true},
  };
  for (const auto& c : cases) {
    for (const auto& regime : regimes) {
      for (const bool mayIndex : {true, false}) {
        const int probeEvery = regime.probeEvery;
        SCOPED_TRACE(std::string(c.name) + ", " + regime.name + (mayIndex ? "" : ", scanning"));
        std::vector<core::Tuple> pool(400);
        Draws next{777};
        const auto n = static_cast<unsigned>(c.stored.size());
        for (auto& t : pool) t = tupleAt(0, c.stored[next(n)], c.stored[next(n)]);
        ListModel list;
        std::vector<ListModel::Entry>& model = list.entries;
        core::ResultStore store(ListModel::kWidth);
        store.mayIndex(mayIndex);
        struct Key {
          int index, pos, column;
        };
        std::vector<Key> keys = {{store.addKey(1, 0, core::ResultStore::kMaxKeys), 1, 0}};
        core::Tick now = 100;
        bool sawChains = false;
        for (int step = 0; step < 6000; ++step) {
          const unsigned op = next(21);
          if (op == 20 && regime.jumps) {
            now = static_cast<core::Tick>(now + 200 + next(400));
          } else if (op < 11) {
            const std::size_t a = next(400), b = (a + 1 + next(399)) % 400;
            const auto expiry = static_cast<core::Tick>(now + regime.lifetime +
                                                        next(static_cast<unsigned>(regime.spread)));
            list.append(store, {expiry, {&pool[a], &pool[b]}}, now);
          } else if (op < 17) {
            now = static_cast<core::Tick>(now + next(4));
            ASSERT_TRUE(list.purge(store, now)) << "step " << step;
          } else if (op < 19 && !model.empty()) {
            // Only the oldest entry of all: an order the purges above do not keep for a store.
            if (std::all_of(model.begin(), model.end(), [&](const ListModel::Entry& e) {
                  return e.expiry >= model.front().expiry;
                })) {
              store.removeOldest();
              model.erase(model.begin());
            }
          } else if (keys.size() == 1 && step > 2000 && !model.empty()) {
            keys.push_back({store.addKey(0, 1, core::ResultStore::kMaxKeys), 0, 1});
          }
          ASSERT_EQ(store.size(), model.size()) << "step " << step;
          sawChains = sawChains || store.chainsKey(keys[0].index);
          if (step % probeEvery != 0) continue;
          for (const Key& k : keys) {
            for (const std::uint16_t value : c.probed) {
              ASSERT_TRUE(list.probeFinds(store, k.index, k.pos, k.column, value, now))
                  << "step " << step;
            }
          }
        }
        EXPECT_EQ(keys.size(), 2u);
        EXPECT_EQ(sawChains, mayIndex && regime.chained);
      }
    }
  }
}

// A store's choice of index follows its use, both ways: chains while its probes would scan
// far more than it takes in, counts by expiry while its purges would, neither once they stop.
// Every probe and purge, through each change, must find what a plain list of the entries finds.
TEST(ResultStore, IndexFollowsTheProbesAndPurgesBothWays) {
  std::vector<core::Tuple> pool(256);
  Draws next{99};
  for (auto& t : pool) t = tupleAt(0, static_cast<std::uint16_t>(next(12)), 0);
  ListModel list;
  core::ResultStore store(ListModel::kWidth);
  store.mayIndex(true);
  const int key = store.addKey(1, 0, core::ResultStore::kMaxKeys);
  ASSERT_EQ(key, 0);
  const struct {
    const char* name;
    int probes;             // per step
    int purgeEvery;         // steps
    bool chained, indexed;  // at the phase's end
  } phases[] = {
      {"probed and purged often", 4, 1, true, true},
      {"purged often, never probed", 0, 1, false, true},
      {"seldom purged, never probed", 0, 400, false, false},
      {"probed and purged often again", 4, 1, true, true},
      {"probed often, seldom purged", 4, 400, true, true},
      {"neither", 0, 400, false, false},
  };
  core::Tick now = 100;
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    for (int step = 0; step < 3000; ++step) {
      ++now;
      list.append(
          store,
          {static_cast<core::Tick>(now + 100 + next(100)), {&pool[next(256)], &pool[next(256)]}},
          now);
      if (step % phase.purgeEvery == 0) {
        ASSERT_TRUE(list.purge(store, now)) << "step " << step;
      }
      ASSERT_EQ(store.size(), list.entries.size()) << "step " << step;
      for (int i = 0; i < phase.probes; ++i) {
        const auto value = static_cast<std::uint16_t>(next(12));
        ASSERT_TRUE(list.probeFinds(store, key, 1, 0, value, now)) << "step " << step;
      }
    }
    EXPECT_EQ(store.chainsKey(key), phase.chained);
    EXPECT_EQ(store.isIndexed(), phase.indexed);
  }
}

// A probe finds no entry that already holds the probing tuple, whether it reads a kept key or
// the entries' tuples (a store with more probers than kept keys), however many entries match
// by value: a tuple joins a result at most once.
TEST(ResultStore, ProbesFindNoEntryThatHoldsTheProbingTuple) {
  std::vector<core::Tuple> pool(6);
  for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = tupleAt(5, 7);
  const core::Tuple* t = &pool[0];
  for (const bool keyed : {false, true}) {
    for (const bool mayIndex : {false, true}) {
      SCOPED_TRACE(std::string(keyed ? "keyed" : "keyless") + (mayIndex ? ", may index" : ""));
      core::ResultStore store(ListModel::kWidth);
      store.mayIndex(mayIndex);
      const int key = keyed ? store.addKey(1, 0, core::ResultStore::kMaxKeys) : -1;
      ListModel list;
      // Every pair of the pool, t among them at either position; all join t by value.
      for (int round = 0; round < 8; ++round) {
        for (std::size_t a = 0; a < pool.size(); ++a) {
          for (std::size_t b = 0; b < pool.size(); ++b) {
            if (a != b) list.append(store, {1000, {&pool[a], &pool[b]}}, 5);
          }
        }
      }
      std::size_t found = 0;
      core::probeLeft(store, t, {1, 0, 0}, key, [&](const core::PartialResult& e) {
        ++found;
        EXPECT_FALSE(e.contains(t));
      });
      // Of the 30 pairs, 10 hold t.
      EXPECT_EQ(found, 8u * 20);
      EXPECT_TRUE(list.probeFinds(store, key, 1, 0, 7, 5));
    }
  }
}

// A store that dropped its keys and gets fewer (a released liveplan join taken again) must not
// keep indexing a key by the choice made for one it no longer has: its first keys and entries
// came before enough of them were seen to choose anew, and the keys that came back later were
// taken for indexed ones they never were.
TEST(ResultStore, KeysDroppedAndAddedAgainAreIndexedAnew) {
  std::vector<core::Tuple> pool(64);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    pool[i] = tupleAt(0, static_cast<std::uint16_t>(i % 5), static_cast<std::uint16_t>(i % 7));
  }
  core::ResultStore store(1);
  store.mayIndex(true);
  for (int c = 0; c < 3; ++c) store.addKey(0, c, core::ResultStore::kMaxKeys);
  auto fill = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const core::Tuple* t = &pool[static_cast<std::size_t>(i) % pool.size()];
      store.append({1000, 0, 1, &t});
    }
  };
  auto probe = [&](int key, int column, std::uint16_t value) {
    core::Tuple p = tupleAt(0, value, value);
    std::size_t found = 0;
    core::probeLeft(store, &p, {0, static_cast<std::uint8_t>(column), 0}, key,
                    [&](const core::PartialResult&) { ++found; });
    return found;
  };
  // Key 2 probed far more than the store appends, so that it is indexed, as the store grows.
  for (int round = 0; round < 8; ++round) {
    fill(40);
    for (int i = 0; i < 400; ++i) probe(2, 1, static_cast<std::uint16_t>(i % 7));
  }
  store.clear();
  store.dropKeys();
  ASSERT_EQ(store.addKey(0, 0, core::ResultStore::kMaxKeys), 0);
  fill(20);
  ASSERT_EQ(store.addKey(0, 1, core::ResultStore::kMaxKeys), 1);
  ASSERT_EQ(store.addKey(0, 1, core::ResultStore::kMaxKeys), 1);
  ASSERT_EQ(store.addKey(0, 0, core::ResultStore::kMaxKeys), 0);
  // A third key, at the index the dropped key 2 had.
  ASSERT_EQ(store.addKey(0, 2, core::ResultStore::kMaxKeys), 2);
  fill(20);
  for (std::uint16_t v = 0; v < 7; ++v) {
    std::size_t want = 0;
    for (int i = 0; i < 40; ++i) want += pool[static_cast<std::size_t>(i % 20)].columns[1] == v;
    EXPECT_EQ(probe(1, 1, v), want) << v;
  }
  EXPECT_EQ(probe(2, 2, 0), 40u);
}

// A store that keeps counts only must answer its owners as one that holds the entries: the same
// size, earliest expiry and purge outcomes, through purges that remove entries anywhere, entries
// already due when they come (purges out of order), time that jumps past the window, and clears.
// Its appends hand back the result they were given. A store may also turn to counts while it
// holds entries, gaps among them (a barren join's, made before it knew). Only the counting
// build keeps the counts; elsewhere such a store stays empty and never needs a purge.
TEST(ResultStore, CountsOnlyFollowTheEntriesTheyStandFor) {
  for (const int countsFrom : {0, 3000}) {
    SCOPED_TRACE(countsFrom);
    constexpr int kWidth = 2;
    std::vector<core::Tuple> pool(64);
    for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = tupleAt(static_cast<core::Tick>(i));
    Draws next{4242};
    core::ResultStore held(kWidth);
    core::ResultStore counted(kWidth);
    held.mayIndex(true);
    counted.mayIndex(true);
    std::vector<core::Tick> model;  // the expiries of the entries
    core::Tick now = 100;
    core::Tick purged = 100;
    // Time stays below 50000: expiries past every tuple's keep kWindow from lowering them.
    constexpr int kWindow = 60000;
    for (int step = 0; step < 6000; ++step) {
      // Later, once a purge left gaps.
      if (!counted.keepsCountsOnly() && step >= countsFrom &&
          (countsFrom == 0 || counted.slotCount() > counted.size())) {
        counted.keepCountsOnly(true);
      }
      const unsigned op = next(40);
      if (op == 0) {
        now = static_cast<core::Tick>(now + 100 + next(300));
      } else if (op == 1 && next(10) == 0) {
        held.clear();
        counted.clear();
        model.clear();
      } else if (op < 22) {
        // Mostly within the window ahead; now and then due already, at or before the last purge.
        const auto expiry =
            static_cast<core::Tick>(next(10) == 0 ? purged - next(8) : now + 1 + next(300));
        const core::Tuple* first = &pool[next(64)];
        const core::Tuple* t = &pool[next(64)];
        const core::PartialResult r{expiry, first->timestamp, 1, &first};
        const core::PartialResult kept = counted.appendExtended(r, t, kWindow);
        held.appendExtended(r, t, kWindow);
        ASSERT_EQ(kept.expiry, expiry) << "step " << step;
        ASSERT_EQ(kept.length, kWidth);
        ASSERT_EQ(kept.tuples[0], first);
        ASSERT_EQ(kept.tuples[1], t);
        model.push_back(expiry);
      } else {
        now = static_cast<core::Tick>(now + next(3));
        purged = now;
        const auto before = model.size();
        std::erase_if(model, [now](core::Tick e) { return e <= now; });
        const bool removed = model.size() != before;
        const bool countsRemoved = counted.purgeExpired(now);
        ASSERT_EQ(held.purgeExpired(now), removed) << "step " << step;
        if (core::kCounting || !counted.keepsCountsOnly()) {
          ASSERT_EQ(countsRemoved, removed) << "step " << step;
          const core::Tick earliest =
              model.empty() ? core::kNoTick : *std::min_element(model.begin(), model.end());
          ASSERT_EQ(counted.earliestExpiry(), earliest) << "exact after a purge, step " << step;
        } else {
          ASSERT_FALSE(countsRemoved) << "step " << step;
        }
      }
      if (core::kCounting || !counted.keepsCountsOnly()) {
        ASSERT_EQ(counted.size(), model.size()) << "step " << step;
        ASSERT_EQ(counted.isEmpty(), model.empty()) << "step " << step;
        ASSERT_EQ(counted.earliestExpiry(), held.earliestExpiry()) << "step " << step;
      } else {
        ASSERT_EQ(counted.size(), 0u) << "step " << step;
        ASSERT_TRUE(counted.isEmpty()) << "step " << step;
        ASSERT_EQ(counted.earliestExpiry(), core::kNoTick) << "step " << step;
      }
      if (counted.keepsCountsOnly()) {
        ASSERT_EQ(counted.heldBytes(), 0u);
      }
    }
    EXPECT_TRUE(counted.keepsCountsOnly());
  }
}

}  // namespace

// A store that keeps keys alone must follow its entries as a full store fed alike does, through
// growth, purges anywhere, removals at the front, clears and counts by expiry: the same size,
// keys, key bits and counts by key, and every append hands back the whole result, which its
// parents read. Gaps of an indexed store are closed before the keys are compared.
TEST(ResultStore, KeysOnlyStoreFollowsAFullOneFedAlike) {
  constexpr int kWidth = 3;
  constexpr int kValues = 24;
  std::vector<core::Tuple> pool(300);
  Draws next{31337};
  for (std::size_t i = 0; i < pool.size(); ++i) {
    pool[i] = tupleAt(static_cast<core::Tick>(i), static_cast<std::uint16_t>(next(kValues)),
                      static_cast<std::uint16_t>(next(kValues)));
  }
  for (const bool mayIndex : {true, false}) {
    SCOPED_TRACE(mayIndex ? "may index" : "scanning");
    core::ResultStore full(kWidth);
    core::ResultStore keyed(kWidth);
    std::vector<int> keys;
    for (core::ResultStore* s : {&full, &keyed}) {
      s->mayIndex(mayIndex);
      keys = {s->addKey(2, 0, core::ResultStore::kMaxKeys),
              s->addKey(0, 1, core::ResultStore::kMaxKeys)};
    }
    keyed.keepKeysOnly();
    ASSERT_FALSE(keyed.keepsTuples());
    core::Tick now = 100;
    bool sawIndex = false;
    std::size_t peak = 0;
    for (int step = 0; step < 8000; ++step) {
      const unsigned op = next(40);
      if (op < 22) {
        const core::Tuple* two[2] = {&pool[next(300)], &pool[next(300)]};
        const core::PartialResult r{static_cast<core::Tick>(now + 1 + next(1200)), now, 2, two};
        const core::Tuple* t = &pool[next(300)];
        const core::PartialResult a = full.appendExtended(r, t, 60000);
        const std::vector<const core::Tuple*> want(a.tuples, a.tuples + kWidth);
        const core::PartialResult b = keyed.appendExtended(r, t, 60000);
        ASSERT_EQ(std::vector<const core::Tuple*>(b.tuples, b.tuples + kWidth), want)
            << "step " << step;
        ASSERT_EQ(b.expiry, a.expiry);
        ASSERT_EQ(b.newest, a.newest);
      } else if (op < 34) {
        now = static_cast<core::Tick>(now + next(4));
        ASSERT_EQ(keyed.purgeExpired(now), full.purgeExpired(now)) << "step " << step;
      } else if (op < 39 && !full.isEmpty()) {
        full.removeOldest();
        keyed.removeOldest();
      } else if (op == 39 && next(20) == 0) {
        full.clear();
        keyed.clear();
      }
      ASSERT_EQ(keyed.size(), full.size()) << "step " << step;
      sawIndex = sawIndex || keyed.isIndexed();
      peak = std::max(peak, full.heldBytes());
      if (step % 7 != 0) continue;
      for (const int k : keys) {
        for (std::uint16_t v = 0; v < kValues; ++v) {
          ASSERT_EQ(core::countKeyMatches(keyed, k, v), core::countKeyMatches(full, k, v))
              << "step " << step << " key " << k << " value " << v;
        }
      }
      if (step % 70 != 0) continue;
      full.closeGaps();
      keyed.closeGaps();
      // A lower bound: exact after a purge, which the two may skip at different ticks.
      core::Tick earliest = core::kNoTick;
      for (std::size_t i = 0; i < full.size(); ++i) {
        earliest = std::min(earliest, full.entry(i).expiry);
      }
      ASSERT_LE(keyed.earliestExpiry(), earliest) << "step " << step;
      for (const int k : keys) {
        ASSERT_EQ(keyed.keyBits(k), full.keyBits(k)) << "step " << step;
        if (full.isEmpty()) continue;
        ASSERT_TRUE(std::equal(full.keys(k), full.keys(k) + full.size(), keyed.keys(k)))
            << "step " << step << " key " << k;
      }
      ASSERT_LT(keyed.heldBytes(), full.heldBytes() / 2 + 64) << "step " << step;
    }
    EXPECT_EQ(sawIndex, mayIndex);
    EXPECT_GT(peak, 4096u);
  }
}
