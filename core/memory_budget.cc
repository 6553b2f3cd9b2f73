/*
 * Turns what the system reports at start into the account a run begins with, and raises the error
 * for a charge that does not fit. memoryAccountFromSystem gathers texts and numbers into a
 * MemorySources; the parsers and memoryBudgetOf of core/memory_limits make the budget from it. A
 * file that cannot be read gives empty text, which the parsers take as no value, so that source is
 * left out.
 */
#include "core/memory_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "core/errors.h"
#include "core/memory_limits.h"
#include "core/printable.h"

namespace core {
namespace {

constexpr const char* kLimitVariable = "STREAMKWS_MEMORY_LIMIT";

// The start of a small file under /proc or /sys; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  // The bound is tested before each read, so the text may pass 64 KiB by almost a chunk.
  while (text.size() < (1u << 16)) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

void throwOutOfMemory(std::uint64_t bytes) {
  const MemoryAccount& a = memoryAccount();
  // The sum saturates: bytes may be kNoMemoryLimit itself, from memoryProduct, and adding it to
  // charged would wrap to a small number.
  throw OutOfMemory{bytes > kNoMemoryLimit - a.charged ? kNoMemoryLimit : a.charged + bytes,
                    a.budget};
}

MemoryAccount memoryAccountFromSystem() {
  MemorySources sources;
  if (const char* value = std::getenv(kLimitVariable)) {
    sources.userLimit = byteCountOf(value);
    if (!sources.userLimit) {
      throw InvalidInput{std::string(kLimitVariable) + " is \"" + printable(value) +
                         "\"; it must be a number of bytes, with an optional K, M or G suffix"};
    }
  }
  sources.memAvailable = memAvailableOf(readSmallFile("/proc/meminfo"));
  for (const std::string& file : cgroupLimitFiles(readSmallFile("/proc/self/cgroup"))) {
    if (const auto limit = cgroupLimitOf(readSmallFile(file))) {
      sources.cgroupLimits.push_back(*limit);
    }
  }
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    sources.addressSpaceLimit = as.rlim_cur;
  }
  if (const auto pages = processPagesOf(readSmallFile("/proc/self/statm"))) {
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    sources.resident = pages->resident * page;
    sources.addressSpace = pages->total * page;
  }
  return {sources.resident, memoryBudgetOf(sources)};
}

}  // namespace core
