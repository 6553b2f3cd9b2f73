// How a run's result stores hold their entries: whether a store may index them once an index
// pays, or every store scans, for measurements of the strategies with plain scans. Read from
// STREAMKWS_STORES at start-up; the outputs are the same either way.
#pragma once

namespace core {

enum class StoreMode : unsigned char {
  kAuto,  // a store chooses, by its own probes and size, between scanning and indexing
  kScan,  // every store scans
};

inline constexpr const char* kStoreModeVariable = "STREAMKWS_STORES";

// The mode STREAMKWS_STORES names ("auto" when unset). Throws InvalidInput naming the variable
// for any other value.
StoreMode storeModeFromEnvironment();

}  // namespace core
