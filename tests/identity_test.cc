// Both programs' outputs, byte for byte, against goldens written by an earlier version
// (tools/identity-goldens). Speed work must not change a single byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/test_support.h"

namespace {

using testing_support::readFile;

struct Golden {
  std::string program, values, result, cn, console, counters, excerpt;
};

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  return out;
}

std::vector<Golden> goldens() {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/identity.tsv");
  std::vector<Golden> out;
  for (std::string line; std::getline(in, line);) {
    auto f = split(line, '\t');
    if (f.size() == 7) out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return out;
}

std::string sha256(const std::string& path) {
  if (!std::filesystem::exists(path)) return "-";
  const std::string command = "sha256sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  char digest[65] = {};
  const bool ok = pipe != nullptr && std::fscanf(pipe, "%64s", digest) == 1;
  if (pipe) pclose(pipe);
  return ok ? digest : "?";
}

std::string joinLines(const std::string& text, std::size_t lines, const char* sep) {
  std::istringstream in(text);
  std::string out;
  std::string line;
  for (std::size_t i = 0; i < lines && std::getline(in, line); ++i) out += (i ? sep : "") + line;
  return out;
}

TEST(Identity, OutputsMatchTheGoldens) {
  const auto all = goldens();
  ASSERT_GE(all.size(), 12u);
  for (const Golden& g : all) {
    const std::string path = g.program == "liveplan" ? LIVEPLAN_PATH : FIXPLAN_PATH;
    SCOPED_TRACE(g.program + " " + g.values);
    testing_support::ScratchDir dir;
    const auto outcome = testing_support::runIn(dir.path(), path, testing_support::words(g.values));
    ASSERT_EQ(outcome.status, 0) << outcome.stderrText;
    testing_support::writeFile(dir.file("console.txt"), outcome.stderrText);
    const std::string result = readFile(dir.file("result.txt"));
    EXPECT_EQ(joinLines(result, 6, "|"), g.excerpt);
    EXPECT_EQ(sha256(dir.file("result.txt")), g.result) << "result.txt differs";
    EXPECT_EQ(sha256(dir.file("cn.txt")), g.cn) << "cn.txt differs";
    EXPECT_EQ(sha256(dir.file("console.txt")), g.console) << "console output differs";
    std::string counters;
    for (const auto& line : split(readFile(dir.file("log.txt")), '\n')) {
      if (line.starts_with("Output counter: ")) {
        if (!counters.empty()) counters += ',';
        counters += line.substr(16);
      }
    }
    EXPECT_EQ(counters, g.counters);
  }
}

}  // namespace
