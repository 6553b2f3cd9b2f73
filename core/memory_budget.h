// The memory budget of a run: one account of the run's large allocations (stores, operators,
// windows, tables, the builder) and the most it may reach. An allocation is charged
// before it is made, so a run stops with a message before it passes the budget instead of being
// killed by the kernel.
//
// Charges are made per block, never per result: a store charges when its block grows and is
// credited when the block shrinks or goes. Only growth is compared with the budget.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

namespace core {

inline constexpr std::uint64_t kNoMemoryLimit = std::numeric_limits<std::uint64_t>::max();

// Thrown by chargeMemory when a charge would pass the budget; nothing was charged then. Caught
// in runProgram, which reports it without allocating.
struct OutOfMemory {
  std::uint64_t needed;     // bytes charged had the charge gone through
  std::uint64_t available;  // the budget
};

struct MemoryAccount {
  std::uint64_t charged = 0;
  std::uint64_t budget = kNoMemoryLimit;  // unless the program sets one (tests run without)
};

// The account of the run this thread works for. Set by a RunScope (core/run_context.h) only;
// local-exec: the programs and tests are executables that link the libraries statically, so a
// charge reads it with one load off %fs.
[[gnu::tls_model("local-exec")]] inline constinit thread_local MemoryAccount* threadAccount =
    nullptr;

inline MemoryAccount& memoryAccount() { return *threadAccount; }

[[noreturn, gnu::cold]] void throwOutOfMemory(std::uint64_t bytes);

// Charges bytes, or throws OutOfMemory leaving the account as it was.
inline void chargeMemory(std::uint64_t bytes) {
  MemoryAccount& a = memoryAccount();
  if (bytes > a.budget || a.charged > a.budget - bytes) [[unlikely]] {
    throwOutOfMemory(bytes);
  }
  a.charged += bytes;
}

// REQUIRES: bytes were charged before.
inline void releaseMemory(std::uint64_t bytes) { memoryAccount().charged -= bytes; }

// bytes charged for as long as the object lives: for structures sized once, declared before the
// members whose bytes it stands for so that the charge comes first.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  explicit MemoryCharge(std::uint64_t bytes) : bytes_(bytes) { chargeMemory(bytes); }
  ~MemoryCharge() { releaseMemory(bytes_); }
  MemoryCharge(MemoryCharge&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& o) noexcept {
    std::swap(bytes_, o.bytes_);
    return *this;
  }

  // Charges or credits the difference to bytes.
  void resize(std::uint64_t bytes) {
    if (bytes > bytes_) {
      chargeMemory(bytes - bytes_);
    } else {
      releaseMemory(bytes_ - bytes);
    }
    bytes_ = bytes;
  }
  void grow(std::uint64_t bytes) {
    chargeMemory(bytes);
    bytes_ += bytes;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

// a * b, or kNoMemoryLimit when that does not fit: a size no budget can hold.
inline std::uint64_t memoryProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p;
  return __builtin_mul_overflow(a, b, &p) ? kNoMemoryLimit : p;
}

// The account a program's run starts with: the budget from the system and
// STREAMKWS_MEMORY_LIMIT, and what the process holds already as charged. Throws InvalidInput
// when the variable cannot be read.
MemoryAccount memoryAccountFromSystem();

}  // namespace core
