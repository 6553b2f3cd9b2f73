// Where the memory budget comes from: the system's limits read from the texts of /proc and
// /sys/fs/cgroup files, and the user's own limit. Everything here works on texts already read,
// so that each reader can be tried on fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// MemAvailable of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> memAvailableOf(std::string_view meminfo);

// The limit of a cgroup v2 memory.max or v1 memory.limit_in_bytes text; none for "max", for
// 2^62 or more (what v1 writes for no limit) and for a text that is not a number.
std::optional<std::uint64_t> cgroupLimitOf(std::string_view text);

// The limit files of the process's cgroups and of all their parents, from the text of
// /proc/self/cgroup: memory.max under /sys/fs/cgroup (and /sys/fs/cgroup/unified, where v2 sits
// beside v1) and memory.limit_in_bytes under /sys/fs/cgroup/memory. A cgroup path whose ".."
// would climb above its root names no file: no path leaves the cgroup mounts.
std::vector<std::string> cgroupLimitFiles(std::string_view procSelfCgroup);

// Resident and total pages of a /proc/self/statm text.
struct ProcessPages {
  std::uint64_t resident;
  std::uint64_t total;
};
std::optional<ProcessPages> processPagesOf(std::string_view statm);

// A STREAMKWS_MEMORY_LIMIT value: digits with an optional K, M or G suffix (powers of 1024),
// nothing else. None when it cannot be read or does not fit 64 bits.
std::optional<std::uint64_t> byteCountOf(std::string_view text);

// What the budget is made from. Bytes throughout.
struct MemorySources {
  std::optional<std::uint64_t> memAvailable;       // at start
  std::vector<std::uint64_t> cgroupLimits;         // of the process's cgroups and their parents
  std::optional<std::uint64_t> addressSpaceLimit;  // RLIMIT_AS
  std::optional<std::uint64_t> userLimit;          // STREAMKWS_MEMORY_LIMIT
  std::uint64_t resident = 0;                      // the process's resident memory at start
  std::uint64_t addressSpace = 0;                  // the process's address space at start
};

// The budget for what the process holds, its resident memory at start included: the smallest
// of MemAvailable (above what is resident already), the cgroup limits and RLIMIT_AS (above the
// address space not resident) and the user's limit, each less an eighth for what is not
// accounted (small objects, the allocator's slack). kNoMemoryLimit when there is none.
std::uint64_t memoryBudgetOf(const MemorySources& sources);

}  // namespace core
