// Builds fixplan's plan from records decoded from the input and runs a few ticks of a small
// setting, comparing every tick's count with the brute-force counter of the test suite.
//
// Input: a small setting (fuzz/small_run.h, N up to 5), then numbers read as cn.txt records. The
// numbers are bent into records that are structurally valid (lengths 1 to Tmax, parents earlier in
// the record, streams that join their parent's), so a cn.txt of the same setting decodes to its own
// records.
#include <cstdint>
#include <vector>

#include "fixplan/static_plan.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/small_run.h"
#include "tests/test_support.h"

namespace {

constexpr std::size_t kMaxRecords = 64;

// The streams that join stream s, in the order children first, then the parent.
std::vector<int> joinable(const core::JoinGraph& g, int s) {
  std::vector<int> out;
  for (int c : g.childrenOf(s)) out.push_back(c);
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
  static const fuzz::Scratch scratch;
  fuzz::FuzzInput in(data, size);
  const fuzz::SmallRun run = fuzz::readSmallRun(in, 5);
  core::Core c(run.params, scratch.path());
  c.openOutputs();
  const std::vector<cn::CnRecord> records = decodeRecords(in, run.params, c.graph);
  fixplan::StaticPlan plan(c);
  plan.buildPlan(records);
  bruteforce::BruteForce brute(run.params, testing_support::bruteNetworks(records));
  fuzz::runAgainstBruteForce(c, plan, brute, run.ticks);
  return 0;
}
