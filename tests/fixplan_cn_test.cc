// Enumeration of candidate networks and the cn.txt file.
#include <gtest/gtest.h>

#include <algorithm>

#include "cn/enumeration.h"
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

TEST(CandidateNetworks, SearchDeeperThanTheCallersStack) {
  // The first network of two streams and two keywords is a chain of Tmax slots, reached by one
  // recursion level per slot: about 11 MB here, more than a thread's usual 8 MB, and less than
  // the 64 MB over which the address sanitizer cannot follow an exception.
  const int tmax = 120000;
  struct First {};
  int length = 0;
  try {
    cn::enumerateCandidateNetworks(
        core::JoinGraph(2), 2, tmax, [](int, int) {},
        [&length](const cn::CnBuilder& b) {
          length = b.length();
          throw First{};
        });
  } catch (const First&) {
  }
  EXPECT_EQ(length, tmax);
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
      // A bad token is echoed with its control bytes escaped; other bytes stay as they are.
      {"1\n0 \x1b[2J\x7f\x85\xc3\xa9\t\x01 -1\n-1\n",
       "cn.txt line 2: \"\\x1b[2J\\x7f\\x85\xc3\xa9\" is not an integer"},
      {"1\n0 a\x01\x1f\x9f\xa0 -1\n-1\n",
       "cn.txt line 2: \"a\\x01\\x1f\\x9f\xa0\" is not an integer"},
      // Lines end with \n, \r\n or a lone \r.
      {"2\r0 1 -1\r1 x 0\r-1\r", "cn.txt line 3: \"x\" is not an integer"},
      {"2\r\n0 1 -1\r\n1 x 0\r\n-1\r\n", "cn.txt line 3: \"x\" is not an integer"},
      {"1\r\r0 3 -1\n\r-1\r7", "cn.txt line 6: text after the closing -1"},
      // A declared length is only believed as far as slots follow it.
      {"3\n0 1 -1\n-1\n", "cn.txt line 4: file ends before the end of a record (no closing -1)"},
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

// cn.txt text holding the given records.
std::string textOf(const std::vector<cn::CnRecord>& records) {
  std::string text;
  for (const cn::CnRecord& r : records) {
    text += std::to_string(r.size()) + "\n";
    for (const cn::CnSlotRecord& s : r) {
      text += std::to_string(s.stream) + " " + std::to_string(s.keywordSet) + " " +
              std::to_string(s.parent) + "\n";
    }
  }
  return text + "-1\n";
}

TEST(CnFile, RejectsFilesThatAreNotTheEnumeration) {
  const auto n3 = candidateNetworks(params("1 1 2 0.5 3 10 3 0 0 0 1"));
  auto twice = n3;
  twice.insert(twice.end(), n3.begin(), n3.end());
  std::vector<cn::CnRecord> doubled;  // every record twice in a row
  for (const auto& r : n3) doubled.insert(doubled.end(), 2, r);
  auto edited = n3;
  edited[2][1].keywordSet = 1;
  const auto truncated = std::vector<cn::CnRecord>(n3.begin(), n3.end() - 1);
  struct Case {
    const char* values;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"1 1 2 0.5 4 10 3 0 0 0 0", textOf(n3),
       "cn.txt line 15: record 5 differs from the enumeration for N = 4, K = 2: its length "
       "should be 3"},
      {"1 1 2 0.5 3 10 3 0 0 0 0", textOf(twice),
       "cn.txt line 43: record 14 is past the end of the enumeration for N = 3, K = 2 (13 "
       "records up to length 3)"},
      {"1 1 2 0.5 3 10 3 0 0 0 0", textOf(doubled),
       "cn.txt line 5: record 2 differs from the enumeration for N = 3, K = 2: its length should "
       "be 2"},
      {"1 1 2 0.5 3 10 3 0 0 0 0", textOf(edited),
       "cn.txt line 8: record 3 differs from the enumeration for N = 3, K = 2: slot 1 should be "
       "\"2 0 0\""},
      {"1 1 2 0.5 3 10 3 0 0 0 0", textOf(truncated),
       "cn.txt line 41: file ends where record 13 of the enumeration for N = 3, K = 2 is due"},
      // The longest record sets how far the file must go: here the first record is not the one
      // of length 3 that the enumeration starts with.
      {"1 1 2 0.5 3 10 3 0 0 0 0", textOf({n3[1], n3[0]}),
       "cn.txt line 1: record 1 differs from the enumeration for N = 3, K = 2: its length should "
       "be 3"},
      {"1 1 2 0.5 3 10 3 0 0 0 0", "-1\n",
       "cn.txt line 1: file ends where record 1 of the enumeration for N = 3, K = 2 is due"},
      {"1 1 0 0.5 1 10 3 0 0 0 0", "1\n0 0 -1\n-1\n",
       "cn.txt line 1: record 1 is past the end of the enumeration for N = 1, K = 0 (0 records "
       "up to length 1)"},
      // Covers both keywords, but the free leaf makes it not minimal.
      {"1 1 1 0.5 2 10 3 0 0 0 0", "2\n0 1 -1\n1 0 0\n-1\n",
       "cn.txt line 1: record 1 differs from the enumeration for N = 2, K = 1: its length should "
       "be 1"},
  };
  for (const Case& c : cases) {
    const core::RunParameters p = params(c.values);
    const core::JoinGraph joins(p.streamCount);
    try {
      cn::parseCn(c.text, "cn.txt", p, joins);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const core::InvalidInput& e) {
      EXPECT_EQ(e.message, c.message) << c.text;
    }
  }
}

TEST(CnFile, AcceptsTheEnumerationUpToItsLongestRecord) {
  struct Case {
    const char* written;  // the values of the run that wrote the file
    const char* values;   // the values of the run that reads it
  };
  const Case cases[] = {
      {"1 1 2 0.5 3 10 3 0 0 0 1", "1 1 2 0.5 3 10 5 0 0 0 0"},  // a larger Tmax
      {"1 1 2 0.5 1 10 4 0 0 0 1", "1 1 2 0.5 1 10 9 0 0 0 0"},  // only one-slot networks
      {"1 1 0 0.5 3 10 3 0 0 0 1", "1 1 0 0.5 3 10 3 0 0 0 0"},  // no networks at all
  };
  for (const Case& c : cases) {
    const core::RunParameters p = params(c.values);
    const core::JoinGraph joins(p.streamCount);
    const auto written = candidateNetworks(params(c.written));
    EXPECT_EQ(cn::parseCn(textOf(written), "cn.txt", p, joins).toVector(), written) << c.values;
  }
}

TEST(CnFile, LongRecordIsComparedInFull) {
  // The enumeration of two streams and two keywords starts with a chain as long as Tmax:
  // (0, 1), then keyword-free tuple sets of streams 1 and 0 in turn, then the second keyword.
  const int length = 3000;
  cn::CnRecord chain{{0, 1, -1}};
  for (int i = 1; i + 1 < length; ++i) chain.push_back({i % 2, 0, i - 1});
  chain.push_back({(length - 1) % 2, 2, length - 2});
  const core::RunParameters p = params("1 1 2 0.5 2 10 " + std::to_string(length) + " 0 0 0 0");
  const core::JoinGraph joins(p.streamCount);
  try {
    cn::parseCn(textOf({chain}), "cn.txt", p, joins);
    ADD_FAILURE() << "accepted";
  } catch (const core::InvalidInput& e) {
    EXPECT_EQ(e.message, "cn.txt line " + std::to_string(length + 2) +
                             ": file ends where record 2 of the enumeration for N = 2, K = 2 is "
                             "due");
  }
}

TEST(CnFile, ReadsWhatWasWritten) {
  const core::RunParameters p = params("1 1 3 0.5 2 100 5 0 0 0 0");
  const core::JoinGraph joins(p.streamCount);
  EXPECT_EQ(cn::parseCn(cnText("1 1 3 0.5 2 100 5 0 0 0 1"), "cn.txt", p, joins).toVector(),
            candidateNetworks(p));
}

}  // namespace
