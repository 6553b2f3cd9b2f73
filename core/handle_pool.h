// Objects of one type at fixed addresses, named by 32-bit handles: half a pointer, for small
// structures that many others refer to. Objects are made and dropped all run long; a dropped
// one is the next made. The chunks they live in are charged to the memory budget and kept for
// the life of the pool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/memory_budget.h"

namespace core {

template <class T>
class HandlePool {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  union Slot;

 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  HandlePool() = default;
  // Frees the chunks without crediting them: the pool goes with its run, and the run's account
  // with it.
  ~HandlePool() { freeChunks(); }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A value-initialised T.
  std::uint32_t make() {
    std::uint32_t h = free_;
    if (h != kNone) {
      free_ = slot(h).nextFree;
    } else {
      if (used_ == chunkCount_ * kChunk) grow();
      h = used_++;
    }
    slot(h).value = T{};
    return h;
  }
  // REQUIRES: h was made and not dropped since.
  void drop(std::uint32_t h) {
    slot(h).nextFree = free_;
    free_ = h;
  }
  T& operator[](std::uint32_t h) const { return slot(h).value; }

  // Where the objects are, in a pointer: for a reader that keeps it apart from the pool, one
  // load nearer them. Valid until the pool next makes an object.
  class Objects {
   public:
    constexpr Objects() = default;
    T& operator[](std::uint32_t h) const { return slotIn(chunks_, h).value; }

   private:
    friend class HandlePool;
    explicit Objects(Slot** chunks) : chunks_(chunks) {}
    Slot** chunks_ = nullptr;
  };
  Objects objects() const { return Objects(chunks_); }
  // Frees every chunk. REQUIRES: no handle is used again.
  void clear() {
    releaseMemory(chunkRoom_ * sizeof(Slot*) + chunkCount_ * kChunk * sizeof(Slot));
    freeChunks();
    chunks_ = nullptr;
    chunkCount_ = chunkRoom_ = used_ = 0;
    free_ = kNone;
  }

 private:
  static constexpr std::uint32_t kChunkLog = 8;  // 256 objects: 20 KiB of 80-byte ones
  static constexpr std::uint32_t kChunk = std::uint32_t{1} << kChunkLog;

  union Slot {
    T value;
    std::uint32_t nextFree;  // a dropped object's: the one dropped before it, or kNone
  };

  void freeChunks() {
    for (std::uint32_t c = 0; c < chunkCount_; ++c) delete[] chunks_[c];
    delete[] chunks_;
  }

  static Slot& slotIn(Slot** chunks, std::uint32_t h) {
    return chunks[h >> kChunkLog][h & (kChunk - 1)];
  }
  Slot& slot(std::uint32_t h) const { return slotIn(chunks_, h); }

  void grow() {
    const bool longer = chunkCount_ == chunkRoom_;
    const std::uint32_t room = longer ? std::max<std::uint32_t>(16, 2 * chunkRoom_) : chunkRoom_;
    // Charged before anything changes: a pool that runs out of budget stays as it was.
    chargeMemory((longer ? room * sizeof(Slot*) : 0) + kChunk * sizeof(Slot));
    if (longer) {
      Slot** chunks = new Slot*[room];
      std::copy_n(chunks_, chunkCount_, chunks);
      delete[] chunks_;
      releaseMemory(chunkRoom_ * sizeof(Slot*));
      chunks_ = chunks;
      chunkRoom_ = room;
    }
    chunks_[chunkCount_++] = new Slot[kChunk];
  }

  Slot** chunks_ = nullptr;  // owned, as are the chunks
  std::uint32_t chunkCount_ = 0;
  std::uint32_t chunkRoom_ = 0;
  std::uint32_t used_ = 0;  // handles below this were made at least once
  std::uint32_t free_ = kNone;
};

}  // namespace core
