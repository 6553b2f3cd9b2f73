// An operator's stored results, oldest first. Entries of one store all have the same width (the
// operator's prefix length) and are kept contiguously in one block: tuple pointers inline in one
// array, the expiry and newest ticks in a parallel one, so probing is a linear scan over plain
// memory, and the few entries of a small store lie in a few neighbouring cache lines.
//
// A store can also keep, per entry, the join-column values its probers test ("keys": the value
// of one column of the tuple at one position). A probe then compares a contiguous array of
// 16-bit values instead of following a tuple pointer per entry.
//
// Memory follows the entries: an empty store holds no block, a full block grows (by half or
// less: a block is mostly entries), and a block moves to a smaller one once the entries fill a
// third of it, so that a store whose size swings by half does not move its entries back and
// forth between two blocks each time. What stays is a few words per store,
// plus a small key table for a store that keeps keys, so plans of many idle joins stay small.
// Blocks come in size classes (core/block_cache.h), filled whole, and a freed block waits for
// the next block of its class: stores of a run grow and shrink by thousands a tick.
//
// A store that may index (mayIndex, the run's store mode) and has grown past a few entries
// tracks how much its probes scan, in a state kept apart from it (IndexState); once large enough
// it counts its entries by expiry tick and chains the keys whose probes scan enough
// (result_store_indexed.cc). Smaller stores, and every store of a run that scans, are scanned:
// the few cache lines of a small store cost less to read than an index costs to keep.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/block_cache.h"
#include "core/handle_pool.h"
#include "core/memory_budget.h"
#include "core/partial_result.h"
#include "core/store_index.h"
#include "core/work_counters.h"

namespace core {

// A bit per key value, the value taken modulo 64.
inline std::uint64_t keyBit(std::uint16_t value) { return std::uint64_t{1} << (value & 63); }

class ResultStore {
 public:
  static constexpr int kMaxKeys = 8;
  static constexpr int kMaxKeyPos = 63;

  explicit ResultStore(int width = 1) : width_(static_cast<std::uint16_t>(width)) {}
  ~ResultStore() {
    countRemoved(size());
    freeBlocks();
    dropState();
    if (keys_ != kNoKeys) keyTables().drop(keys_);
  }
  ResultStore(const ResultStore&) = delete;
  ResultStore& operator=(const ResultStore&) = delete;

  int width() const { return width_; }
  // Also drops the keys, as dropKeys does. REQUIRES: as for dropKeys.
  void setWidth(int width) {
    width_ = static_cast<std::uint16_t>(width);
    keysOnly_ = false;
    dropKeys();
  }
  // Drops the keys with their table, so that a store left idle holds nothing beside itself.
  // REQUIRES: the store is empty, and no keyBitsAt pointer is read again.
  void dropKeys() {
    keyCount_ = 0;
    dropState();
    if (keys_ != kNoKeys) keyTables().drop(std::exchange(keys_, kNoKeys));
  }
  // For a store whose readers read its entries' keys and expiries alone: its blocks hold no
  // tuples, and an append hands back its result in a buffer shared by all such stores, valid
  // until the next append to one. entry(i), the tuple views, the probes that read tuples and
  // addKey on a store that holds entries are not for it. REQUIRES: the store is empty.
  void keepKeysOnly();
  bool keepsTuples() const { return !keysOnly_; }
  // Whether the store may index its entries once they pay; off, it always scans. REQUIRES: the
  // store is empty.
  void mayIndex(bool allowed) { mayIndex_ = allowed; }
  // Whether the store counts its entries by expiry tick now, and whether key k has chains.
  bool isIndexed() const { return indexed_; }
  bool chainsKey(int k) const { return indexed_ && state().index.chains(k); }
  // Whether a block made for an empty store has room for all kMaxKeys keys: for a store that
  // gets keys right after its first entry, so that they do not move its entries.
  void expectKeys(bool expected) { keyRoomAtStart_ = expected; }
  // setWidth, expectKeys and keepCountsOnly at once, for an empty store taken for another use
  // (a liveplan join readied for a prefix, a million times a run): it has no keys and no
  // state left, so nothing but its flags changes. REQUIRES: as for dropKeys.
  void reuse(int width, bool expectedKeys, bool countsOnly, bool tuplesRead) {
    setWidth(width);
    keyRoomAtStart_ = expectedKeys;
    countsOnly_ = countsOnly;
    tuplesRead_ = tuplesRead;
  }

  // Keeps column `column` of the tuple at `pos` of every entry, those already stored included;
  // returns its key index, or -1 when `maxKeys` (at most kMaxKeys) keys are kept already. An
  // existing key is shared; a position past kMaxKeyPos gets none. Results viewed in the store stay
  // valid until its next append or removal: a store may get a key while its newest result travels
  // up to new parents.
  int addKey(int pos, int column, int maxKeys);
  // Key k of entries 0, 1, ..., contiguous. REQUIRES: !isEmpty().
  const std::uint16_t* keys(int k) const { return keyRun(k) + begin_; }

  // The keyBit of every value of key k among the entries, and perhaps of a few values of
  // entries since removed: a probe for a value whose bit is clear finds nothing.
  std::uint64_t keyBits(int k) const { return keyTable().bits(static_cast<std::size_t>(k)); }
  // Where keyBits(k) is kept, for as long as the store lives.
  const std::uint64_t* keyBitsAt(int k) const {
    return &keyTable().bits(static_cast<std::size_t>(k));
  }

  // No entry expires before this tick (kNoTick when empty); a lower bound, exact after a purge.
  Tick earliestExpiry() const { return minExpiry_; }

  std::size_t size() const { return slots() - holes(); }
  // Bytes of the blocks held beside the store itself (its key table aside).
  std::size_t heldBytes() const;
  // A store that keeps counts only has no block.
  bool isEmpty() const { return block_ == nullptr && end_ == 0; }
  // Ask for the lines that an append and a purge read first: the block lies apart from the
  // store. A caller that knows the store comes next asks ahead, so that the miss overlaps
  // other work.
  void prefetchForAppend() const {
    if (block_ == nullptr) return;
    __builtin_prefetch(headers() + end_);
    __builtin_prefetch(tuples() + std::size_t{end_} * stride());
    if (keys_ != kNoKeys) __builtin_prefetch(&keyTable());
  }
  void prefetchForPurge() const {
    if (block_ != nullptr) __builtin_prefetch(headers() + begin_);
  }

  // Entry i, counting from the oldest. Valid until the next change of the store.
  PartialResult entry(std::size_t i) const {
    const Header& h = headers()[begin_ + i];
    return {h.expiry, h.newest, width_, tuplesAt(i)};
  }
  const Tuple* const* tuplesAt(std::size_t i) const {
    return tuples() + (begin_ + i) * std::size_t{width_};  // not for a store of keys alone
  }
  Tick newestAt(std::size_t i) const { return headers()[begin_ + i].newest; }
  const Tuple* firstTupleAt(std::size_t i) const { return *tuplesAt(i); }

  // Appends a copy of r (r.length == width) and returns the stored copy.
  PartialResult append(const PartialResult& r);
  // Appends r extended by t (r.length + 1 == width) and returns the stored result.
  PartialResult appendExtended(const PartialResult& r, const Tuple* t, int windowTicks);

  // Removes every entry whose expiry is at or before now, keeping the order of the rest.
  // Returns whether anything was removed. An indexed store leaves the removed entries as gaps
  // among the rest, which entry(i) and the other views by position do not skip: closeGaps
  // first. The probes of core/probe.h skip them.
  bool purgeExpired(Tick now);
  // Moves the entries together when a purge left gaps.
  void closeGaps() {
    if (holes() != 0) closeGapsIndexed();
  }
  // REQUIRES: !isEmpty().
  void removeOldest();
  void clear();

  // Entries and an indexed store's gaps: the positions entry(i) takes.
  std::size_t slotCount() const { return slots(); }

  // For a store that nothing reads: it keeps no entries. The counting build keeps how many
  // expire at each tick, so that its size, earliest expiry, purges and counted steps are those
  // of the entries it would hold; the other builds keep nothing, and the store stays empty (its
  // owner then never purges it). An append hands back its result in a buffer shared by all such
  // stores, valid until the next append to one; with tuplesRead false, whose owner hands its
  // results to parents that read none of their tuples, a result without them (tuples null).
  // entry(i), the probes, addKey and removeOldest are not for it. Entries held become counts
  // (or go); a store that holds entries again starts empty.
  // REQUIRES: the store keeps no keys.
  void keepCountsOnly(bool countsOnly, bool tuplesRead = true) {
    tuplesRead_ = tuplesRead;
    if (countsOnly != countsOnly_) switchCountsOnly(countsOnly);
  }
  bool keepsCountsOnly() const { return countsOnly_; }

  // Calls visit(i) for every entry i below `limit` whose key k holds value, oldest first.
  template <class Visit>
  void forEachMatch(int k, std::uint16_t value, std::size_t limit, Visit&& visit) const {
    if (block_ == nullptr) return;
    const std::size_t begin = begin_;
    const std::size_t end = begin + std::min<std::size_t>(limit, end_ - begin);
    const std::uint16_t* keys = keyRun(k);
    if (!tracked_) {
      // A few entries: a plain loop costs less than anything else.
      countIndexSteps(end - begin);
      for (std::size_t s = begin; s < end; ++s) {
        if (keys[s] == value) visit(s - begin);
      }
      return;
    }
    IndexState& st = state();
    // What a scan would read, for the choice of keys worth chains.
    std::uint32_t& scanned = st.scanned[static_cast<std::size_t>(k)];
    scanned = std::min(scanned, 0x7FFFFFFFu) + static_cast<std::uint32_t>(end - begin);
    const std::size_t holes = st.holes;
    const Header* h = headers();
    const Tick dead = st.dead;
    if (!indexed_ || !st.index.chains(k)) {
      countIndexSteps(end - begin);
      std::size_t s = begin;
      for (; s + 16 <= end; s += 16) {
        for (std::uint32_t m = matchBits16(keys + s, value); m != 0; m &= m - 1) {
          const std::size_t e = s + (static_cast<std::size_t>(std::countr_zero(m)) >> 1);
          if (holes == 0 || h[e].expiry > dead) visit(e - begin);
        }
      }
      for (; s < end; ++s) {
        if (keys[s] == value && (holes == 0 || h[s].expiry > dead)) visit(s - begin);
      }
      return;
    }
    // Without gaps every slot from begin on holds an entry: a probe of a leaf then reads no
    // header. Chains may still pass slots below begin, gaps the front moved past.
    if (holes == 0) {
      st.index.forEach(k, value, static_cast<std::uint32_t>(end), [&](std::uint32_t s) {
        if (s >= begin) visit(s - begin);
      });
      return;
    }
    st.index.forEach(k, value, static_cast<std::uint32_t>(end), [&](std::uint32_t s) {
      if (h[s].expiry > dead) visit(s - begin);
    });
  }
  // How many entries hold value at key k: forEachMatch over the whole store, counting. Without
  // gaps a scan adds up the matches of sixteen keys at a time, without a branch per match.
  std::size_t countMatches(int k, std::uint16_t value) const {
    if (block_ == nullptr) return 0;
    const std::size_t begin = begin_;
    const std::size_t end = end_;
    if (tracked_) {
      IndexState& st = state();
      if (indexed_ && (st.holes != 0 || st.index.chains(k))) {
        std::size_t n = 0;
        forEachMatch(k, value, SIZE_MAX, [&](std::size_t) { ++n; });
        return n;
      }
      std::uint32_t& scanned = st.scanned[static_cast<std::size_t>(k)];
      scanned = std::min(scanned, 0x7FFFFFFFu) + static_cast<std::uint32_t>(end - begin);
    }
    countIndexSteps(end - begin);
    const std::uint16_t* keys = keyRun(k);
    std::size_t n = 0;
    std::size_t s = begin;
    for (; s + 16 <= end; s += 16) n += matchCount(matchBits16(keys + s, value));
    if (s == end) return n;
    // The last few keys are read sixteen at once too where the block holds sixteen from there
    // (room left in this run, or the runs after it); the keys past the entries are masked off.
    if (static_cast<std::size_t>(k) * capacity_ + s + 16 <= std::size_t{keyRoom_} * capacity_) {
      return n + matchCount(matchBits16(keys + s, value) & ((1u << 2 * (end - s)) - 1));
    }
    for (; s < end; ++s) n += keys[s] == value ? 1 : 0;
    return n;
  }
  // Calls visit(i) for every entry i below `limit`, oldest first.
  template <class Visit>
  void forEachEntry(std::size_t limit, Visit&& visit) const {
    if (block_ == nullptr) return;
    const std::size_t begin = begin_;
    const std::size_t end = begin + std::min<std::size_t>(limit, end_ - begin);
    countIndexSteps(end - begin);
    if (!indexed_ || state().holes == 0) {
      for (std::size_t s = begin; s < end; ++s) visit(s - begin);
      return;
    }
    const Header* h = headers();
    const Tick dead = state().dead;
    for (std::size_t s = begin; s < end; ++s) {
      if (h[s].expiry > dead) visit(s - begin);
    }
  }

 private:
  struct Header {
    Tick expiry;
    Tick newest;
  };

  // A block starts with this, followed by capacity_ slots of width tuple pointers, capacity_
  // headers, then keyRoom runs of capacity_ keys (column-major: key k of entry i at
  // [k * capacity_ + i], so one probe scans one run). Entries begin_ to end_ are in use. Where
  // they are is kept in the store: appends and purges find their entries without a read of
  // the block's first line first.
  struct Block {
    Block* retired;  // the block before the last addKey, kept for views of its results
    // As the store's capacity_, keyRoom_ and sizeClass_ while it is the store's block: what
    // freeing it as a retired block reads.
    std::uint32_t capacity;
    std::uint8_t keyRoom;
    std::uint8_t sizeClass;  // SizeClass::index of its bytes
  };
  struct IndexState;
  // What a store that keeps keys, or tracks its probes, holds beside its block, at a fixed
  // address.
  struct KeyTable {
    std::array<std::uint64_t, kMaxKeys> bitsOfKey;
    std::uint64_t& bits(std::size_t k) { return bitsOfKey[k]; }
    void clearBits() { bitsOfKey.fill(0); }
    // Key k is column (sources[k] & 3) of the tuple at position (sources[k] >> 2).
    std::array<std::uint8_t, kMaxKeys> sources;
    std::uint32_t removedSinceBits;  // entries removed since the bits were last made
    // Owned, made and freed by makeState and dropState: while the store tracks its probes.
    IndexState* state;
  };
  // What a store that may index keeps once it has grown past a few entries: what its probes
  // scanned, and its index while it has one.
  struct IndexState {
    // What a probe reads first, on one cache line: the entries each key's probes would have
    // scanned since the choice of chains was last made, and what tells gaps.
    std::array<std::uint32_t, kMaxKeys> scanned{};
    std::uint32_t holes = 0;  // removed entries between begin and end; only while indexed_
    // The last tick purged: entries expiring at or before it are removed, gaps while stored.
    Tick dead = 0;
    bool ring = false;             // counting entries by expiry was last chosen
    std::uint32_t chained = 0;     // the keys last chosen for chains, as bits
    std::uint32_t appended = 0;    // entries appended since then
    std::uint32_t purged = 0;      // and the entries the purges since then would have scanned
    std::uint32_t indexBegin = 0;  // the block's begin as the index last saw it
    // The newest entries not yet counted by expiry, all past the gaps; only while indexed_.
    std::uint32_t uncounted = 0;
    StoreIndex index;  // over the block's entries while indexed_
  };

 public:
  // What the stores of one run share, held by its context (core/run_context.h): their key
  // tables, the blocks they freed, and the buffers of the stores that keep counts only.
  struct RunState {
    HandlePool<KeyTable> keyTables;
    BlockCache blocks;
    std::vector<Tick> countedExpiries;
    std::vector<const Tuple*> countedResult;
    std::vector<const Tuple*> keyedResult;  // of the stores that keep keys only
  };

 private:
  friend class RunScope;
  // That of the run this thread works for (see threadAccount in core/memory_budget.h).
  [[gnu::tls_model("local-exec")]] static inline constinit thread_local RunState* threadStores_ =
      nullptr;
  static RunState& run() { return *threadStores_; }
  // Where its key tables are, one load nearer than through threadStores_: probes read a key
  // table each. Taken anew whenever the tables may have moved (makeKeyTable).
  using KeyTables = HandlePool<KeyTable>::Objects;
  [[gnu::tls_model("local-exec")]] static inline constinit thread_local KeyTables threadKeyTables_;

  static constexpr std::uint32_t kNoKeys = HandlePool<KeyTable>::kNone;
  static HandlePool<KeyTable>& keyTables() { return run().keyTables; }
  // REQUIRES: the store has a key table.
  KeyTable& keyTable() const { return threadKeyTables_[keys_]; }
  // The store's key table, made (as when it gets its first key or state). REQUIRES: it has none.
  void makeKeyTable() {
    // Taken anew also when make throws: the pool may have moved its chunks before it ran out.
    struct TakeView {
      ~TakeView() { threadKeyTables_ = keyTables().objects(); }
    } takeView;
    keys_ = keyTables().make();
  }
  // REQUIRES: tracked_.
  IndexState& state() const { return *keyTable().state; }
  // The state made (and a key table for it), for a store that starts to track its probes.
  IndexState& makeState();
  // Back to a plain scanned store: no gaps, no index, no state.
  void dropState() {
    if (tracked_) dropTrackedState();
  }
  void dropTrackedState();
  // keepCountsOnly's change of mind.
  void switchCountsOnly(bool countsOnly);
  // Tuple pointers per slot of the block.
  std::size_t stride() const { return keysOnly_ ? 0 : width_; }
  const Tuple** tuples() const { return reinterpret_cast<const Tuple**>(block_ + 1); }
  Header* headers() const {
    return reinterpret_cast<Header*>(tuples() + std::size_t{capacity_} * stride());
  }
  std::uint16_t* keyRun(int k) const {
    return reinterpret_cast<std::uint16_t*>(headers() + capacity_) +
           static_cast<std::size_t>(k) * capacity_;
  }
  std::size_t bytesPerSlot(int keyCount) const {
    return stride() * sizeof(const Tuple*) + sizeof(Header) +
           static_cast<std::size_t>(keyCount) * sizeof(std::uint16_t);
  }
  std::size_t blockBytes(std::size_t capacity, int keyRoom) const {
    return sizeof(Block) + capacity * bytesPerSlot(keyRoom);
  }
  // What a block took from the heap: its size class, or the bytes asked for past every class.
  std::size_t allocatedBytes(std::uint8_t sizeClass, std::size_t capacity, int keyRoom) const {
    return sizeClass != 0 ? sizeClassBytes(sizeClass) : blockBytes(capacity, keyRoom);
  }
  std::size_t allocatedBytes(const Block& b) const {
    return allocatedBytes(b.sizeClass, b.capacity, b.keyRoom);
  }
  std::size_t blockBytesHeld() const { return allocatedBytes(sizeClass_, capacity_, keyRoom_); }
  // Moves the entries to the front of a new block with room for `capacity` of them or more (the
  // rest of its size class) and `keyRoom` keys. keepOld: the old block lives on as the new
  // one's retired block.
  void relayout(std::size_t capacity, int keyRoom, bool keepOld);
  void freeBlock(Block* b, std::size_t bytes) const;
  void freeBlocks();
  void dropRetired();
  // Where the entry appended next goes.
  std::size_t slotForAppend();
  // Where an append writes the result's tuples: its slot, or the shared buffer of a store that
  // keeps keys only.
  const Tuple** resultSlot(std::size_t i) const {
    return keysOnly_ ? run().keyedResult.data() : tuples() + i * width_;
  }
  // The entry just written at end, its tuples at `tuples`: keys and accounting.
  PartialResult finishAppend(Tick expiry, Tick newest, const Tuple* const* tuples);
  // Moves count entries from index from down to index to (to <= from).
  void moveEntries(std::size_t from, std::size_t count, std::size_t to);
  // After n entries were removed: the key bits anew from the rest once as many were removed as
  // are left, so that the scans cost a step or two per removal and key.
  void noteRemoved(std::size_t n);
  // After a removal: an empty store gives its block back, a store down to a third of its block
  // moves to a smaller one (of a smaller size class), and otherwise the entries move down
  // once those removed at the front make up half the room, so the live entries stay in the
  // first cache lines of their runs.
  void fitAfterRemoval();
  // Entries and gaps in the block.
  std::size_t slots() const { return end_ - begin_; }
  // The hooks of the index (result_store_indexed.cc).
  std::size_t holes() const { return indexed_ ? state().holes : 0; }
  // After entries moved, or the block or the keys changed: whether the store tracks its probes
  // and indexes, and the index anew.
  void indexMoved();
  // The keys whose probes scanned enough, as bits, and whether the purges scanned enough for
  // counts by expiry (st.ring); starts counting anew.
  std::uint32_t chooseIndex(IndexState& st);
  // The index made from the entries, with chains for the keys in `chained`.
  void rebuildIndex(std::uint32_t chained);
  // No index any more: the gaps closed, the index's memory given back.
  void dropIndex();
  // Moves the entries down to slot 0, without the gaps.
  void dropGaps();
  void indexAppended(std::size_t i, Tick expiry);
  // An append to a store that keeps counts only, whose result is in countedResult().
  PartialResult appendCount(Tick expiry, Tick newest);
  // One more entry counted by expiry.
  void countEntry(Tick expiry);
  static std::vector<Tick>& countedExpiries();
  bool purgeCounts(Tick now);
  static std::vector<const Tuple*>& countedResult();
  // Counts by expiry the entries appended since the last purge.
  void countAppended();
  void indexRemovingOldest();
  void skipGapsAtFront();
  bool purgeIndexed(Tick now);
  void closeGapsIndexed();
  // Moves the entries from slot `from` on that expire after `dead` down from slot `to`, in
  // order; returns the slot past them and sets earliest to their earliest expiry.
  std::size_t keepLive(std::size_t from, std::size_t to, Tick dead, Tick* earliest);
  std::int64_t bytesPerEntry() const { return static_cast<std::int64_t>(bytesPerSlot(keyCount_)); }
  void countRemoved(std::size_t n) const {
    if constexpr (kCounting) {
      countStored(-static_cast<std::int64_t>(n), -static_cast<std::int64_t>(n) * bytesPerEntry());
    }
  }

  Block* block_ = nullptr;  // owned; null exactly when the store is empty
  // The block's entries are slots begin_ to end_ of capacity_ (all 0 without a block).
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint32_t keys_ = kNoKeys;  // in keyTables(): made with the first key, kept until dropKeys
  // A lower bound on the expiry of every entry: no purge can remove anything before it.
  Tick minExpiry_ = kNoTick;
  std::uint16_t width_;
  std::uint8_t keyCount_ = 0;
  std::uint8_t keyRoom_ = 0;         // of the block
  std::uint8_t sizeClass_ = 0;       // of the block
  bool keyRoomAtStart_ : 1 = false;  // a first block has room for kMaxKeys keys
  bool retiredKept_ : 1 = false;     // block_->retired is set
  bool mayIndex_ : 1 = false;        // mayIndex
  bool tracked_ : 1 = false;         // has an IndexState
  bool indexed_ : 1 = false;         // counts by expiry, may chain keys: large enough to pay
  // Keeps counts by expiry only (keepCountsOnly): end_ is then the size, and there is no block.
  bool countsOnly_ : 1 = false;
  bool tuplesRead_ : 1 = true;  // of a store that keeps counts: its appends hand back their tuples
  bool keysOnly_ : 1 = false;   // keepKeysOnly
};

}  // namespace core
