// Tuples, ticks and keyword sets: the values every part of the simulator passes around.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

// One simulation step, one second of stream time. The run covers ticks 1 to 18000.
using Tick = std::uint16_t;

// Bit i set: the tuple carries query keyword i. Only bits 0..K-1 are used.
using KeywordSet = std::uint8_t;

inline constexpr Tick kLastTick = 18000;

// One arrival of one stream. It has no stream field: the window slot that holds it tells the
// stream (StreamWindows::streamOf).
struct Tuple {
  // Column 0 joins the parent stream, columns 1 to 3 the child streams.
  std::uint16_t columns[4];
  KeywordSet keywords;
  Tick timestamp;
};

// The place of the tuple set of stream and x among all tuple sets: by stream, then by
// keyword-set value, 2^K per stream. Both plans' leaf tables and the tuple-set graph's node ids
// are laid out so.
inline constexpr std::size_t tupleSetIndex(int stream, KeywordSet x, int keywordCount) {
  return (static_cast<std::size_t>(stream) << keywordCount) | x;
}

inline constexpr bool containsKeyword(KeywordSet set, int i) { return ((set >> i) & 1) != 0; }

}  // namespace core
