// What a ResultStore does for its index in the indexed build (-DSTREAMKWS_INDEXED=ON). A purge
// of an indexed store only moves the index's dead tick: the entries at or before it stay in the
// block as gaps, which the probes skip, until they are as many as the entries left.
#include "core/result_store.h"

namespace core {

namespace {

// Blocks smaller than this are scanned as in the default build: their few cache lines cost
// less to read than an index costs to keep.
constexpr std::size_t kIndexedFrom = 64;

}  // namespace

void ResultStore::indexMoved() {
  if (block_ == nullptr || block_->capacity < kIndexedFrom) {
    // A scanned store has no gaps; closing them comes back here.
    if (holes_ != 0) return closeGapsIndexed();
    if (indexed_) index_.release();
    indexed_ = false;
    return;
  }
  const Block& b = *block_;
  const Header* h = headers();
  // A store indexed anew holds no gaps: everything before its earliest entry is dead.
  Tick dead = index_.dead();
  Tick latest = 0;
  Tick earliest = kNoTick;
  for (std::uint32_t s = b.begin; s < b.end; ++s) {
    if (indexed_ && h[s].expiry <= dead) continue;
    latest = std::max(latest, h[s].expiry);
    earliest = std::min(earliest, h[s].expiry);
  }
  if (!indexed_) dead = earliest == kNoTick ? 0 : static_cast<Tick>(earliest - 1);
  indexed_ = true;
  index_.reset(b.capacity, keyCount_);
  index_.resetExpiry(dead, latest);
  for (int k = 0; k < keyCount_; ++k) {
    const std::uint16_t* run = keyRun(k);
    for (std::uint32_t s = b.begin; s < b.end; ++s) {
      if (h[s].expiry > dead) index_.linkKey(k, s, run[s]);
    }
  }
  for (std::uint32_t s = b.begin; s < b.end; ++s) {
    if (h[s].expiry > dead) index_.countExpiry(h[s].expiry);
  }
}

void ResultStore::indexAppended(std::size_t i, Tick expiry) {
  if (!indexed_) return;
  if (expiry <= index_.dead()) {
    // An entry that is already due (purges out of order): the gaps go, and the index starts
    // below it.
    --block_->end;
    closeGapsIndexed();
    moveEntries(i, 1, block_->end);
    ++block_->end;
    indexed_ = false;
    indexMoved();
    return;
  }
  const auto s = static_cast<std::uint32_t>(i);
  for (int k = 0; k < keyCount_; ++k) index_.linkKey(k, s, keyRun(k)[i]);
  index_.countExpiry(expiry);
}

void ResultStore::indexKeyAdded(int k) {
  if (!indexed_) return;
  index_.addKey();
  const Header* h = headers();
  const std::uint16_t* run = keyRun(k);
  const Tick dead = index_.dead();
  for (std::uint32_t s = block_->begin; s < block_->end; ++s) {
    if (h[s].expiry > dead) index_.linkKey(k, s, run[s]);
  }
}

void ResultStore::indexRemovingOldest() {
  if (!indexed_) return;
  const std::uint32_t s = block_->begin;
  for (int k = 0; k < keyCount_; ++k) index_.unlinkOldest(k, s, keyRun(k)[s]);
  index_.uncountExpiry(headers()[s].expiry);
}

void ResultStore::skipGapsAtFront() {
  Block& b = *block_;
  const Header* h = headers();
  const Tick dead = index_.dead();
  while (b.begin < b.end && h[b.begin].expiry <= dead) {
    countIndexSteps(1);
    ++b.begin;
    --holes_;
  }
}

bool ResultStore::purgeIndexed(Tick now) {
  dropRetired();
  const std::size_t removed = index_.expireThrough(now);
  minExpiry_ = index_.nextExpiry();
  if (removed == 0) return false;
  countRemoved(removed);
  holes_ += removed;
  skipGapsAtFront();
  // Gaps cost the probes a step each: closed once they are as many as the entries left.
  if (holes_ != 0 && holes_ >= size()) closeGapsIndexed();
  fitAfterRemoval();
  noteRemoved(removed);
  return true;
}

void ResultStore::closeGapsIndexed() {
  Block& b = *block_;
  Header* h = headers();
  const Tuple** tuples = this->tuples();
  const std::size_t w = width_;
  const Tick dead = index_.dead();
  countIndexSteps(b.end - b.begin);
  // Entry by entry: between gaps a few entries at most are in one piece.
  std::size_t kept = 0;
  for (std::size_t s = b.begin; s < b.end; ++s) {
    if (h[s].expiry <= dead) continue;
    if (s != kept) {
      h[kept] = h[s];
      for (std::size_t p = 0; p < w; ++p) tuples[kept * w + p] = tuples[s * w + p];
      for (int k = 0; k < keyCount_; ++k) keyRun(k)[kept] = keyRun(k)[s];
    }
    ++kept;
  }
  b.begin = 0;
  b.end = static_cast<std::uint32_t>(kept);
  holes_ = 0;
  indexMoved();
}

}  // namespace core
