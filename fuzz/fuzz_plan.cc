// Builds fixplan's plan from records decoded from the input and runs a few ticks of a small
// setting, comparing every tick's count with the brute-force counter of the test suite.
//
// Input: eight digits N (1 to 5), K (0 to 3), Tmax (1 to 4), W (an index into kWindows), p
// (eighths, 0 to 9), D (an index into kDomains), ticks (tens, 0 to 9) and quiet (0 or 1), one
// byte skipped, then numbers read as cn.txt records. The numbers are bent into records that are
// structurally valid (lengths 1 to Tmax, parents earlier in the record, streams that join their
// parent's), so a cn.txt of the same setting decodes to its own records.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/tick_loop.h"
#include "fixplan/static_plan.h"
#include "fuzz/fuzz_input.h"
#include "tests/brute_force.h"
#include "tests/test_support.h"

namespace {

// Windows shorter than the programs' minute: tuples expire, and joins empty and rebuild, within
// a few ticks, and the brute force stays cheap.
constexpr int kWindows[] = {1, 2, 3, 5, 8, 13, 20, 30, 45, 60};
constexpr std::size_t kMaxRecords = 64;
// Complete results after which no further tick is run: the count grows with the window to the
// power of the record length when columns are constant. A printed result costs a write per line.
constexpr std::int64_t kResultBudget = 20000;
constexpr std::int64_t kPrintedBudget = 200;
constexpr std::uint16_t kDomains[] = {0, 1, 2, 3, 4, 6, 10, 30, 300, 65535};

// A directory for the run's files, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_plan-XXXXXX").string();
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

// The streams that join stream s, in the order children first, then the parent.
std::vector<int> joinable(const core::JoinGraph& g, int s) {
  std::vector<int> out;
  for (int c = 3 * s + 1; c <= 3 * s + 3 && c < g.streamCount(); ++c) out.push_back(c);
  if (g.parentOf(s) >= 0) out.push_back(g.parentOf(s));
  return out;
}

int wrap(int v, int range) { return static_cast<int>(static_cast<unsigned>(v) % range); }

std::vector<cn::CnRecord> decodeRecords(fuzz::FuzzInput& in, const core::RunParameters& p,
                                        const core::JoinGraph& g) {
  std::vector<cn::CnRecord> records;
  int length;
  while (records.size() < kMaxRecords && in.nextNumber(&length) && length != -1) {
    if (length < 1 || length > p.Tmax) length = 1 + wrap(length, p.Tmax);
    cn::CnRecord r;
    for (int i = 0; i < length; ++i) {
      int s = 0, x = 0, parent = -1;
      in.nextNumber(&s);
      in.nextNumber(&x);
      in.nextNumber(&parent);
      x = wrap(x, 1 << p.keywordCount);
      if (i == 0) {
        r.push_back({wrap(s, p.streamCount), x, -1});
        continue;
      }
      if (parent < 0 || parent >= i) parent = wrap(parent, i);
      const int parentStream = r[static_cast<std::size_t>(parent)].stream;
      if (s < 0 || s >= p.streamCount || g.joinColumn(parentStream, s) == -1) {
        const std::vector<int> near = joinable(g, parentStream);
        if (near.empty()) break;  // a single stream joins nothing
        s = near[static_cast<std::size_t>(wrap(s, static_cast<int>(near.size())))];
      }
      r.push_back({s, x, parent});
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  fuzz::FuzzInput in(data, size);
  core::RunParameters p;
  p.streamCount = in.pick(1, 5);
  p.keywordCount = in.pick(0, 3);
  p.Tmax = in.pick(1, 4);
  p.windowTicks = kWindows[in.pick(0, 9)];
  p.keywordProbability = in.pick(0, 9) / 8.0;
  p.domainSize = kDomains[in.pick(0, 9)];
  const int ticks = 1 + 10 * in.pick(0, 9);
  p.quiet = in.pick(0, 1) == 1;
  in.skip();

  core::Core c(p, scratch.path());
  c.openOutputs();
  const std::vector<cn::CnRecord> records = decodeRecords(in, p, c.graph);
  fixplan::StaticPlan plan(c);
  plan.buildPlan(records);

  bruteforce::BruteForce brute(p, testing_support::bruteNetworks(records));
  core::ResultBuffer arrival(p.Tmax);
  const std::int64_t budget = p.quiet ? kResultBudget : kPrintedBudget;
  for (int tick = 1; tick <= ticks && c.outputCounter <= budget; ++tick) {
    const std::int64_t before = c.outputCounter;
    core::stepTick(c, plan, arrival);
    const std::int64_t expected = brute.nextTick();
    if (c.outputCounter - before != expected) {
      std::fprintf(stderr, "fuzz_plan: tick %d counts %lld results, the brute force %lld\n", tick,
                   static_cast<long long>(c.outputCounter - before),
                   static_cast<long long>(expected));
      std::abort();
    }
  }
  return 0;
}
