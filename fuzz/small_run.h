// What the plan targets share: a small setting read from the input's first digits, a scratch
// directory for the run's files, and a run of a few ticks checked against the brute-force
// counter of the test suite.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/core.h"
#include "core/tick_loop.h"
#include "fuzz/fuzz_input.h"
#include "tests/brute_force.h"

namespace fuzz {

// Windows shorter than the programs' minute: tuples expire, and joins empty and rebuild, within
// a few ticks, and the brute force stays cheap.
inline constexpr int kWindows[] = {1, 2, 3, 5, 8, 13, 20, 30, 45, 60};
inline constexpr std::uint16_t kDomains[] = {0, 1, 2, 3, 4, 6, 10, 30, 300, 65535};
// Complete results after which no further tick is run: the count grows with the window to the
// power of the network size when columns are constant. A printed result costs a write per line.
inline constexpr std::int64_t kResultBudget = 20000;
inline constexpr std::int64_t kPrintedBudget = 200;

struct SmallRun {
  core::RunParameters params;
  int ticks;
};

// Eight digits: N (1 to maxStreams), K (0 to 3), Tmax (1 to 4), W (an index into kWindows), p
// (eighths, 0 to 9), D (an index into kDomains), ticks (tens, 0 to 9) and quiet (0 or 1); then
// one byte is skipped.
inline SmallRun readSmallRun(FuzzInput& in, int maxStreams) {
  SmallRun run{};
  core::RunParameters& p = run.params;
  p.streamCount = in.pick(1, maxStreams);
  p.keywordCount = in.pick(0, 3);
  p.Tmax = in.pick(1, 4);
  p.windowTicks = kWindows[in.pick(0, 9)];
  p.keywordProbability = in.pick(0, 9) / 8.0;
  p.domainSize = kDomains[in.pick(0, 9)];
  run.ticks = 1 + 10 * in.pick(0, 9);
  p.quiet = in.pick(0, 1) == 1;
  in.skip();
  return run;
}

// A directory for the run's files, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "streamkws-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern + "/";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs up to `ticks` ticks of plan, within the result budget, and aborts at the first tick
// whose count differs from the brute force's.
template <class Plan>
void runAgainstBruteForce(core::Core& c, Plan& plan, bruteforce::BruteForce& brute, int ticks) {
  core::ResultBuffer arrival(c.params.Tmax);
  const std::int64_t budget = c.params.quiet ? kResultBudget : kPrintedBudget;
  for (int tick = 1; tick <= ticks && c.outputCounter <= budget; ++tick) {
    const std::int64_t before = c.outputCounter;
    core::stepTick(c, plan, arrival);
    const std::int64_t expected = brute.nextTick();
    if (c.outputCounter - before != expected) {
      std::fprintf(stderr, "fuzz: tick %d counts %lld results, the brute force %lld\n", tick,
                   static_cast<long long>(c.outputCounter - before),
                   static_cast<long long>(expected));
      std::abort();
    }
  }
}

}  // namespace fuzz
