// Reads the input as cn.txt for a small setting, as an earlier run's file (checked against the
// enumeration) and as the file this run has just written (only parsed), and checks what the
// reader makes of it: an accepted earlier file is the enumeration up to its longest record and
// parses to the same records; accepted records are networks the plan can be built from; a
// refusal is one line, naming the file, with no raw control bytes.
//
// Input: three digits N (1 to 6), K (0 to 4) and Tmax (1 to 5), one byte skipped, then the text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/join_graph.h"
#include "core/run_context.h"
#include "fixplan/cn_file.h"
#include "fuzz/fuzz_input.h"
#include "tests/test_support.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_cn_file: %s: %s\n", what, detail.c_str());
  std::abort();
}

void checkRecord(const cn::CnRecord& r, const core::RunParameters& p, const core::JoinGraph& g) {
  if (r.empty() || static_cast<int>(r.size()) > p.Tmax) fail("accepted length", "");
  unsigned covered = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const cn::CnSlotRecord& s = r[i];
    if (s.stream < 0 || s.stream >= p.streamCount) fail("accepted stream", "");
    if (s.keywordSet < 0 || s.keywordSet >= (1 << p.keywordCount)) fail("accepted set", "");
    if (i == 0 ? s.parent != -1 : s.parent < 0 || s.parent >= static_cast<int>(i)) {
      fail("accepted parent", "");
    }
    if (i > 0 && g.joinColumn(r[static_cast<std::size_t>(s.parent)].stream, s.stream) == -1) {
      fail("accepted join", "");
    }
    covered |= static_cast<unsigned>(s.keywordSet);
  }
  if (covered != (1u << p.keywordCount) - 1) fail("accepted cover", "");
}

void checkRefusal(const std::string& message) {
  if (message.rfind("cn.txt", 0) != 0) fail("refusal names no file", message);
  for (const char c : message) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || (b >= 0x80 && b <= 0x9f)) fail("raw byte in refusal", message);
  }
}

// Parses text as a file of the given origin; false when it is refused.
bool parse(const std::string& text, const core::RunParameters& p, const core::JoinGraph& g,
           cn::CnOrigin origin, std::vector<cn::CnRecord>* records) {
  try {
    *records = cn::parseCn(text, "cn.txt", p, g, origin).toVector();
  } catch (const core::InvalidInput& e) {
    checkRefusal(e.message);
    return false;
  }
  for (const cn::CnRecord& r : *records) checkRecord(r, p, g);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The records and the checking enumeration charge a run's account: one per input.
  core::RunContext run;
  const core::RunScope scope(run);
  fuzz::FuzzInput in(data, size);
  core::RunParameters p;
  p.streamCount = in.pick(1, 6);
  p.keywordCount = in.pick(0, 4);
  p.Tmax = in.pick(1, 5);
  in.skip();
  const core::JoinGraph graph(p.streamCount);
  const std::string text(in.rest());
  std::vector<cn::CnRecord> parsed;
  const bool parses = parse(text, p, graph, cn::CnOrigin::kThisRun, &parsed);
  std::vector<cn::CnRecord> checked;
  if (!parse(text, p, graph, cn::CnOrigin::kEarlierRun, &checked)) return 0;
  if (!parses || parsed != checked) fail("accepted", "as an earlier run's file only");
  // The enumeration up to the longest record (all of it for a file without records).
  core::RunParameters upTo = p;
  if (!checked.empty()) {
    std::size_t longest = 0;
    for (const cn::CnRecord& r : checked) longest = std::max(longest, r.size());
    upTo.Tmax = static_cast<int>(longest);
  }
  if (checked != testing_support::candidateNetworks(upTo)) {
    fail("accepted", "a file that is not the enumeration");
  }
  return 0;
}
