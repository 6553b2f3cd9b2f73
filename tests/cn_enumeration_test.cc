// The programs' enumeration of candidate networks against an independent one written for the
// tests (tests/test_networks.h), compared as multisets of rooted forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/test_networks.h"
#include "tests/test_support.h"

namespace {

using bruteforce::Network;

struct Enumeration {
  int streams, keywords, Tmax;
};

void PrintTo(const Enumeration& e, std::ostream* os) {
  *os << "N = " << e.streams << ", K = " << e.keywords << ", Tmax = " << e.Tmax;
}

std::vector<std::string> sortedForms(const std::vector<Network>& nets) {
  std::vector<std::string> out;
  for (const Network& n : nets) out.push_back(bruteforce::rootedForm(n));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Network> programNetworks(const Enumeration& e) {
  const std::string values = "1 1 " + std::to_string(e.keywords) + " 0.5 " +
                             std::to_string(e.streams) + " 10 " + std::to_string(e.Tmax) +
                             " 0 0 0 1";
  return testing_support::bruteNetworks(
      testing_support::candidateNetworks(testing_support::params(values)));
}

// The first few forms of a that b lacks, counting repeats.
std::string missingFrom(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> only;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
  std::string out;
  for (std::size_t i = 0; i < only.size() && i < 5; ++i) out += " " + only[i];
  return out.empty() ? " none" : out;
}

class Enumerations : public ::testing::TestWithParam<Enumeration> {};

TEST_P(Enumerations, SameRootedFormsAsTheIndependentOne) {
  const Enumeration& e = GetParam();
  const auto program = sortedForms(programNetworks(e));
  const auto independent =
      sortedForms(bruteforce::enumerateNetworks(e.streams, e.keywords, e.Tmax));
  EXPECT_EQ(program.size(), independent.size());
  EXPECT_TRUE(program == independent)
      << "written but not expected:" << missingFrom(program, independent)
      << "\nexpected but not written:" << missingFrom(independent, program);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Enumerations,
    ::testing::Values(Enumeration{1, 3, 5},  // one stream: only networks of one tuple set
                      Enumeration{2, 0, 3},  // no keywords: no networks
                      Enumeration{2, 1, 4}, Enumeration{2, 2, 1}, Enumeration{2, 2, 3},
                      Enumeration{2, 3, 5}, Enumeration{3, 3, 5}, Enumeration{4, 2, 5},
                      Enumeration{5, 3, 3}, Enumeration{13, 2, 3}));

// Where a network's first keyword-0 tuple set occurs twice and no symmetry exchanges the two,
// both rooted forms are written: 331 records for 322 networks at N = 2.
TEST(TestNetworks, NetworksWithTwoRootsAreListedTwice) {
  const auto two = bruteforce::enumerateNetworks(2, 3, 5);
  std::set<std::string> networks;
  for (const Network& n : two) networks.insert(bruteforce::unrootedForm(n));
  EXPECT_EQ(two.size(), 331u);
  EXPECT_EQ(networks.size(), 322u);
  EXPECT_EQ(bruteforce::enumerateNetworks(3, 3, 5).size(), 1663u);
}

}  // namespace
