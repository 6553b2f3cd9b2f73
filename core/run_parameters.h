// The eleven positional values that configure a run, converted once at start-up.
#pragma once

#include <cstdint>
#include <string>

namespace core {

inline constexpr int kValueCount = 11;
// The limits of the values; N and Tmax have no upper one below the int range.
inline constexpr int kMinWindowMinutes = 1;
inline constexpr int kMaxWindowMinutes = 792;  // 18000 + W must fit a 16-bit tick
inline constexpr int kMinKeywords = 0;
inline constexpr int kMaxKeywords = 8;
inline constexpr int kMinStreams = 1;
inline constexpr int kMinTmax = 1;

struct RunParameters {
  bool quiet = false;               // 1: no "now: " lines and no printed results
  int windowTicks = 60;             // W, the window in ticks (given in minutes)
  int keywordCount = 0;             // K, 0..8
  double keywordProbability = 0.0;  // p, per keyword per tuple
  int streamCount = 1;              // N >= 1
  std::uint16_t domainSize = 0;     // D; column values are drawn from 1..D-1
  int Tmax = 1;                     // most tuple sets in a candidate network, >= 1
  bool generateCn = false;          // fixplan: write cn.txt before reading it
};

// N * 2^K: the tuple sets, one per stream and keyword set, and the leaves of a plan.
inline std::uint64_t tupleSetCount(const RunParameters& p) {
  return static_cast<std::uint64_t>(p.streamCount) << p.keywordCount;
}

// The one-line usage text naming the eleven values.
std::string usageLine(const std::string& program);

// Converts argv[1..11]. Texts convert as atoi/atof would (leading blanks, a sign, digits up to
// the first other character; "1.9" is 1) but saturate at the int range. Returns false with a
// one-line message in *error when fewer than eleven values are given or one is outside its
// limits. Values beyond the eleventh are ignored.
bool parseArguments(int argc, const char* const* argv, RunParameters* params, std::string* error);

}  // namespace core
