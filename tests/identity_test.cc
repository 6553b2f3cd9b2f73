// Both programs' outputs, byte for byte, against goldens written by an earlier version
// (tools/identity-goldens), one case per program and setting. Speed work must not change a
// single byte. Every 600th tick's count line is kept beside the digests, so a failure names the
// first sampled tick that differs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::split;

// Must match the spacing of the samples stored in identity.tsv: 18000 ticks give 30 samples per
// row.
constexpr std::size_t kSampleEvery = 600;

// The fields follow the column order of identity.tsv, since goldens() fills them by position. Here
// result, cn and console hold SHA-256 digests, while counters and excerpt hold joined text.
struct Golden {
  std::string program, values, result, cn, console, counters, excerpt;
  std::vector<std::string> samples;  // count lines of ticks 600, 1200, ...
};

void PrintTo(const Golden& g, std::ostream* os) { *os << g.program << " " << g.values; }

std::vector<Golden> goldens() {
  std::vector<Golden> out;
  for (const auto& f : testing_support::dataRows("identity.tsv", 8)) {
    out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], split(f[7], ',')});
  }
  return out;
}

// A missing file gives "-", so a golden row can record that a program writes no such file. A
// digest that could not be read gives "?", which keeps that failure distinct from absence.
std::string sha256(const std::string& path) {
  if (!std::filesystem::exists(path)) return "-";
  const std::string command = "sha256sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // 64 hex digits plus the terminating null; the %64s below stops at the blank before the file
  // name.
  char digest[65] = {};
  const bool ok = pipe != nullptr && std::fscanf(pipe, "%64s", digest) == 1;
  if (pipe) pclose(pipe);
  return ok ? digest : "?";
}

std::string joinLines(const std::string& text, std::size_t lines, const char* sep) {
  std::string out;
  const auto all = split(text, '\n');
  for (std::size_t i = 0; i < lines && i < all.size(); ++i) out += (i ? sep : "") + all[i];
  return out;
}

class Identity : public ::testing::TestWithParam<Golden> {};

TEST_P(Identity, OutputsMatchTheGoldens) {
  const Golden& g = GetParam();
  testing_support::ScratchDir dir;
  const auto outcome = testing_support::runIn(dir.path(), testing_support::programPath(g.program),
                                              testing_support::words(g.values));
  ASSERT_EQ(outcome.status, 0) << outcome.stderrText;
  // Saved as a file so that the console text goes through the same sha256() as the other outputs.
  testing_support::writeFile(dir.file("console.txt"), outcome.stderrText);
  const std::string result = readFile(dir.file("result.txt"));

  const auto counts = testing_support::countLines(result);
  ASSERT_EQ(counts.size(), 18000u);
  // The loop below runs over the golden's samples, so a short row would otherwise compare fewer
  // ticks unnoticed.
  ASSERT_EQ(g.samples.size(), counts.size() / kSampleEvery) << "golden row incomplete";
  for (std::size_t i = 0; i < g.samples.size(); ++i) {
    // Tick 1 is counts[0], so sample 0 is tick 600, at counts[599].
    const std::size_t tick = (i + 1) * kSampleEvery;
    ASSERT_EQ(counts[tick - 1], g.samples[i]) << "first sampled tick that differs: " << tick;
  }
  EXPECT_EQ(joinLines(result, 6, "|"), g.excerpt);
  EXPECT_EQ(sha256(dir.file("result.txt")), g.result) << "result.txt differs";
  EXPECT_EQ(sha256(dir.file("cn.txt")), g.cn) << "cn.txt differs";
  EXPECT_EQ(sha256(dir.file("console.txt")), g.console) << "console output differs";
  std::string counters;
  for (const auto& line : split(readFile(dir.file("log.txt")), '\n')) {
    if (line.starts_with("Output counter: ")) {
      if (!counters.empty()) counters += ',';
      // 16 is the length of "Output counter: ", which leaves just the value.
      counters += line.substr(16);
    }
  }
  EXPECT_EQ(counters, g.counters);
}

INSTANTIATE_TEST_SUITE_P(Goldens, Identity, ::testing::ValuesIn(goldens()),
                         testing_support::NameByRun());

}  // namespace
