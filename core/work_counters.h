// Work counters for comparing the two plan strategies by the steps their algorithms define.
// Compiled in only with -DSTREAMKWS_WORK_COUNTERS=ON; the default build carries none of it.
// Figures count the algorithms' steps, not the shortcuts an implementation takes, so they stay
// the same across optimisations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace core {

#ifdef STREAMKWS_WORK_COUNTERS
inline constexpr bool kCounting = true;
#else
inline constexpr bool kCounting = false;
#endif

struct WorkCounters {
  std::uint64_t probeSteps = 0;      // store entries visited by probes and rebuilds
  std::uint64_t purgeSteps = 0;      // entries a full purge scan examines
  std::uint64_t indexSteps = 0;      // entries the probes, purges and gap closing visit
  std::uint64_t parentCalls = 0;     // process/expire calls along parent lists, activations
  std::uint64_t storedAppended = 0;  // results appended to any store
  std::uint64_t completeResults = 0;
  std::uint64_t joinsCreated = 0;
  std::uint64_t joinsReleased = 0;
  std::uint64_t peakLiveJoins = 0;
  std::uint64_t peakStored = 0;
  std::uint64_t peakStoredBytes = 0;  // entry bytes held when peakStored was reached

  std::int64_t liveStored = 0;
  std::int64_t liveStoredBytes = 0;

  void reset() { *this = WorkCounters(); }
  // The "name: value" lines of stats.txt, in their fixed order.
  std::string report() const;
  // Writes report() to path. Throws IoError.
  void write(const std::string& path) const;
};

// Those of the run this thread works for (core/run_context.h); only the counting build
// touches them.
WorkCounters& work();

inline void countProbeSteps(std::size_t n) {
  if constexpr (kCounting) work().probeSteps += n;
}
inline void countPurgeSteps(std::size_t n) {
  if constexpr (kCounting) work().purgeSteps += n;
}
inline void countIndexSteps(std::size_t n) {
  if constexpr (kCounting) work().indexSteps += n;
}
inline void countParentCalls(std::size_t n) {
  if constexpr (kCounting) work().parentCalls += n;
}
inline void countComplete() {
  if constexpr (kCounting) ++work().completeResults;
}
inline void countJoinCreated(std::uint64_t liveJoins) {
  if constexpr (kCounting) {
    ++work().joinsCreated;
    if (liveJoins > work().peakLiveJoins) work().peakLiveJoins = liveJoins;
  }
}
inline void countJoinReleased() {
  if constexpr (kCounting) ++work().joinsReleased;
}
// Entries entering (+) or leaving (-) stores, with their bytes.
inline void countStored(std::int64_t entries, std::int64_t bytes) {
  if constexpr (kCounting) {
    WorkCounters& w = work();
    if (entries > 0) w.storedAppended += static_cast<std::uint64_t>(entries);
    w.liveStored += entries;
    w.liveStoredBytes += bytes;
    if (w.liveStored > static_cast<std::int64_t>(w.peakStored)) {
      w.peakStored = static_cast<std::uint64_t>(w.liveStored);
      w.peakStoredBytes = static_cast<std::uint64_t>(w.liveStoredBytes);
    }
  }
}

}  // namespace core
