// Enumeration of candidate networks and the cn.txt file.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/program.h"
#include "fixplan/cn_file.h"
#include "fixplan/cn_generator.h"
#include "tests/test_support.h"

namespace {

using testing_support::candidateNetworks;
using testing_support::params;

std::string cnText(const std::string& values) {
  const core::RunParameters p = params(values);
  testing_support::ScratchDir dir;
  core::Core c(p, dir.path() + "/");
  core::OutputFile out(dir.file("cn.txt"), false);
  out.open();
  cn::generateCandidateNetworks(c, out);
  cn::writeCnEnd(out);
  out.close();
  return testing_support::readFile(dir.file("cn.txt"));
}

TEST(CandidateNetworks, TwoKeywordsTwoStreamsFileIsExact) {
  EXPECT_EQ(cnText("1 1 2 0.5 2 100 3 0 0 0 1"),
            "3\n0 1 -1\n1 0 0\n0 2 1\n"
            "2\n0 1 -1\n1 2 0\n"
            "1\n0 3 -1\n"
            "3\n1 1 -1\n0 0 0\n1 2 1\n"
            "2\n1 1 -1\n0 2 0\n"
            "1\n1 3 -1\n"
            "-1\n");
}

bool contains(const std::vector<cn::CnRecord>& records, const cn::CnRecord& r) {
  return std::find(records.begin(), records.end(), r) != records.end();
}

TEST(CandidateNetworks, CanonicalOrderOfSiblingsOnOneTupleSet) {
  const auto records = candidateNetworks(params("1 1 3 0.5 2 100 5 0 0 0 1"));
  // The sibling whose subtree holds the later tuple set comes first; the other order is not
  // written.
  EXPECT_TRUE(contains(records, {{0, 1, -1}, {1, 0, 0}, {0, 4, 1}, {1, 0, 0}, {0, 2, 3}}));
  EXPECT_FALSE(contains(records, {{0, 1, -1}, {1, 0, 0}, {0, 2, 1}, {1, 0, 0}, {0, 4, 3}}));
  // The choice of root among two occurrences of the root's tuple set is not canonicalised.
  EXPECT_TRUE(contains(records, {{0, 1, -1}, {1, 0, 0}, {0, 1, 1}, {1, 4, 2}, {1, 2, 0}}));
  EXPECT_TRUE(contains(records, {{0, 1, -1}, {1, 0, 0}, {0, 1, 1}, {1, 2, 2}, {1, 4, 0}}));
  EXPECT_FALSE(contains(records, {{0, 1, -1}, {1, 0, 0}, {0, 3, 1}}));  // not minimal
}

TEST(CandidateNetworks, SingleSlotSettings) {
  // Tmax = 1: exactly the tuple sets that hold every keyword.
  const auto tmax1 = candidateNetworks(params("1 1 2 0.5 3 100 1 0 0 0 1"));
  EXPECT_EQ(tmax1, (std::vector<cn::CnRecord>{{{0, 3, -1}}, {{1, 3, -1}}, {{2, 3, -1}}}));
  // K = 1: one one-slot network per stream, nothing larger.
  const auto k1 = candidateNetworks(params("1 1 1 0.5 4 100 5 0 0 0 1"));
  EXPECT_EQ(k1,
            (std::vector<cn::CnRecord>{{{0, 1, -1}}, {{1, 1, -1}}, {{2, 1, -1}}, {{3, 1, -1}}}));
}

TEST(CandidateNetworks, ThirteenStreamsCount) {
  EXPECT_EQ(candidateNetworks(params("1 1 3 0.1 13 100 5 0 0 0 1")).size(), 45811u);
}

TEST(CandidateNetworks, ConsoleNamesEachRoot) {
  testing_support::ScratchDir dir;
  const auto outcome = testing_support::runIn(dir.path(), FIXPLAN_PATH,
                                              testing_support::words("1 1 2 0.5 2 100 3 0 0 0 1"));
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.stdoutText, "");
  EXPECT_EQ(outcome.stderrText,
            "generating CN...\n"
            "stream:0 keyword bitmap: 1\nstream:0 keyword bitmap: 3\n"
            "stream:1 keyword bitmap: 1\nstream:1 keyword bitmap: 3\n" +
                std::string(180, '.'));
}

TEST(CnFile, RejectsMalformedFiles) {
  const core::RunParameters p = params("1 1 2 0.5 2 100 3 0 0 0 0");
  const core::JoinGraph joins(p.streamCount);
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "cn.txt line 1: file ends before a record length (no closing -1)"},
      {"2\n0 1 -1\n1 2 0\n", "cn.txt line 4: file ends before a record length (no closing -1)"},
      {"2\n0 1 -1\n1 2\n", "cn.txt line 4: file ends before the end of a record (no closing -1)"},
      {"2\n0 1 -1\n1 x 0\n-1\n", "cn.txt line 3: \"x\" is not an integer"},
      {"1\n0 3 -1\n-1\n7\n", "cn.txt line 4: text after the closing -1"},
      {"0\n-1\n", "cn.txt line 1: record length 0 is outside 1 to Tmax (3)"},
      {"4\n0 1 -1\n1 0 0\n0 0 1\n1 2 2\n-1\n",
       "cn.txt line 1: record length 4 is outside 1 to Tmax (3)"},
      {"1\n2 3 -1\n-1\n", "cn.txt line 2: stream 2 is outside 0 to 1"},
      {"1\n0 4 -1\n-1\n", "cn.txt line 2: keyword set 4 is outside 0 to 3"},
      {"1\n0 3 0\n-1\n", "cn.txt line 2: parent position 0 must be -1 on a record's first slot"},
      {"2\n0 1 -1\n1 2 1\n-1\n", "cn.txt line 3: parent position 1 must be from 0 to 0"},
      {"2\n0 1 -1\n0 2 0\n-1\n", "cn.txt line 3: stream 0 cannot join its parent slot's stream 0"},
      {"1\n0 1 -1\n-1\n",
       "cn.txt line 1: record does not cover all 2 keywords (written for another N or K?)"},
  };
  for (const Case& c : cases) {
    try {
      cn::parseCn(c.text, "cn.txt", p, joins);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const core::InvalidInput& e) {
      EXPECT_EQ(e.message, c.message) << c.text;
    }
  }
}

TEST(CnFile, ReadsWhatWasWritten) {
  const core::RunParameters p = params("1 1 3 0.5 2 100 5 0 0 0 0");
  const core::JoinGraph joins(p.streamCount);
  EXPECT_EQ(cn::parseCn(cnText("1 1 3 0.5 2 100 5 0 0 0 1"), "cn.txt", p, joins),
            candidateNetworks(p));
}

}  // namespace
