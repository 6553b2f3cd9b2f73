// What a ResultStore does for its index in the indexed build (-DSTREAMKWS_INDEXED=ON).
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
    indexed_ = false;
    index_.release();
    return;
  }
  indexed_ = true;
  const Block& b = *block_;
  index_.reset(b.capacity, keyCount_);
  const Header* h = headers();
  for (int k = 0; k < keyCount_; ++k) {
    const std::uint16_t* run = keyRun(k);
    for (std::uint32_t s = b.begin; s < b.end; ++s) {
      if (h[s].expiry != kRemoved) index_.linkKey(k, s, run[s]);
    }
  }
  for (std::uint32_t s = b.begin; s < b.end; ++s) {
    if (h[s].expiry != kRemoved) index_.linkExpiry(s, h[s].expiry);
  }
}

void ResultStore::indexAppended(std::size_t i, Tick expiry) {
  if (!indexed_) return;
  const auto s = static_cast<std::uint32_t>(i);
  for (int k = 0; k < keyCount_; ++k) index_.linkKey(k, s, keyRun(k)[i]);
  index_.linkExpiry(s, expiry);
}

void ResultStore::indexKeyAdded(int k) {
  if (!indexed_) return;
  index_.addKey();
  const Header* h = headers();
  const std::uint16_t* run = keyRun(k);
  for (std::uint32_t s = block_->begin; s < block_->end; ++s) {
    if (h[s].expiry != kRemoved) index_.linkKey(k, s, run[s]);
  }
}

void ResultStore::indexRemovingOldest() {
  if (!indexed_) return;
  // The slot stays in its expiry bucket: purges skip slots before begin.
  const std::uint32_t s = block_->begin;
  for (int k = 0; k < keyCount_; ++k) index_.unlinkOldest(k, s, keyRun(k)[s]);
}

void ResultStore::skipGapsAtFront() {
  Block& b = *block_;
  const Header* h = headers();
  while (b.begin < b.end && h[b.begin].expiry == kRemoved) {
    ++b.begin;
    --holes_;
  }
}

bool ResultStore::purgeIndexed(Tick now) {
  dropRetired();
  Header* h = headers();
  const std::size_t begin = block_->begin;
  const std::size_t end = block_->end;
  const std::size_t removed = index_.takeExpired(
      now, [&](std::uint32_t s) { return s >= begin && s < end ? h[s].expiry : kRemoved; },
      [&](std::uint32_t s) { h[s].expiry = kRemoved; });
  minExpiry_ = index_.nextExpiryAfter(now);
  if (removed == 0) return false;
  countRemoved(removed);
  holes_ += removed;
  skipGapsAtFront();
  // Gaps cost the probes a step each: closed once they are as many as the entries left.
  if (holes_ != 0 && block_->begin + holes_ >= size()) closeGapsIndexed();
  fitAfterRemoval();
  noteRemoved(removed);
  return true;
}

void ResultStore::closeGapsIndexed() {
  Block& b = *block_;
  const Header* h = headers();
  std::size_t kept = 0;
  for (std::size_t s = b.begin; s < b.end;) {
    if (h[s].expiry == kRemoved) {
      ++s;
      continue;
    }
    const std::size_t run = s;
    while (s < b.end && h[s].expiry != kRemoved) ++s;
    if (run != kept) moveEntries(run, s - run, kept);
    kept += s - run;
  }
  b.begin = 0;
  b.end = static_cast<std::uint32_t>(kept);
  holes_ = 0;
  indexMoved();
}

}  // namespace core
