/*
 * Checks how the eleven command-line values become run parameters. Each case builds an argument
 * list, passes it through the real parser and compares either the converted fields or the exact
 * error text. A default line of eleven accepted values is the base for most cases, which replace
 * one position at a time so that a failure can only come from that value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/run_parameters.h"
#include "tests/test_support.h"

namespace {

// A refused parse is reported by setting Tmax to -99, which no accepted input can give because
// Tmax must be at least 1. The error text is cleared first, so callers may reuse one string across
// calls.
core::RunParameters parse(std::vector<std::string> values, std::string* error) {
  // Slot 0 holds the program name, so value n sits at argv[n]. The pointers borrow from values,
  // which must stay alive and unchanged during the call.
  std::vector<const char*> argv{"fixplan"};
  for (const auto& v : values) argv.push_back(v.c_str());
  core::RunParameters p;
  *error = "";
  if (!core::parseArguments(static_cast<int>(argv.size()), argv.data(), &p, error)) p.Tmax = -99;
  return p;
}

// Position counts from 1, as the error messages do, and must be from 1 to 11: with(2, "793")
// changes the window minutes.
std::vector<std::string> with(int position, const std::string& text) {
  auto v = testing_support::words("1 1 2 0.5 2 100 3 0 0 0 1");
  v[static_cast<std::size_t>(position - 1)] = text;
  return v;
}

TEST(ParseArguments, ConvertsLikeAtoiAndAtof) {
  std::string error;
  core::RunParameters p =
      parse(testing_support::words("1 2 3 0.25 4 65537 5 7 8 9 1 extra"), &error);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(p.quiet);
  // A minute is 60 ticks, so 2 minutes give 120.
  EXPECT_EQ(p.windowTicks, 120);
  EXPECT_EQ(p.keywordCount, 3);
  EXPECT_DOUBLE_EQ(p.keywordProbability, 0.25);
  EXPECT_EQ(p.streamCount, 4);
  EXPECT_EQ(p.domainSize, 1) << "low 16 bits of 65537";
  EXPECT_EQ(p.Tmax, 5);
  EXPECT_TRUE(p.generateCn);

  struct FlagCase {
    const char* text;
    bool set;
  };
  // A flag is set only when the leading integer is exactly 1: "1.9" reads as 1, "yes" as 0.
  for (const FlagCase& c : {FlagCase{"1", true},
                            {"01", true},
                            {"1.9", true},
                            {"  1", true},
                            {"2", false},
                            {"-1", false},
                            {"yes", false},
                            {"0", false}}) {
    EXPECT_EQ(parse(with(1, c.text), &error).quiet, c.set) << '"' << c.text << '"';
    EXPECT_EQ(parse(with(11, c.text), &error).generateCn, c.set) << '"' << c.text << '"';
  }
  EXPECT_EQ(parse(with(6, "-1"), &error).domainSize, 65535);
  EXPECT_EQ(parse(with(4, "abc"), &error).keywordProbability, 0.0);
}

TEST(ParseArguments, RejectsValuesOutsideTheLimits) {
  struct Case {
    int position;
    const char* text;
    const char* message;
  };
  // Messages quote the raw text when it differs from the number read, with out-of-range integers
  // clamped to the int limits and the escape byte spelled out.
  const Case cases[] = {
      {2, "0", "value 2 (window minutes) is 0; it must be from 1 to 792"},
      {2, "0.5", "value 2 (window minutes) is \"0.5\" (read as 0); it must be from 1 to 792"},
      {2, "793", "value 2 (window minutes) is 793; it must be from 1 to 792"},
      {2, "99999999999999",
       "value 2 (window minutes) is \"99999999999999\" (read as 2147483647); it must be from 1 "
       "to 792"},
      {2, "-99999999999",
       "value 2 (window minutes) is \"-99999999999\" (read as -2147483648); it "
       "must be from 1 to 792"},
      {3, "-1", "value 3 (keywords K) is -1; it must be from 0 to 8"},
      {3, "9", "value 3 (keywords K) is 9; it must be from 0 to 8"},
      {4, "nan", "value 4 (probability p) is nan; it must be a number"},
      {4, " -NaN(7)", "value 4 (probability p) is \" -NaN(7)\" (read as nan); it must be a number"},
      {5, "0", "value 5 (streams N) is 0; it must be at least 1"},
      {5, "x", "value 5 (streams N) is \"x\" (read as 0); it must be at least 1"},
      {5, "\x1b[2J", "value 5 (streams N) is \"\\x1b[2J\" (read as 0); it must be at least 1"},
      {7, "0", "value 7 (Tmax) is 0; it must be at least 1"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(parse(with(c.position, c.text), &error).Tmax, -99) << c.text;
    EXPECT_EQ(error, c.message);
  }
  std::string error;
  // The largest accepted window: 792 * 60 = 47520 ticks.
  EXPECT_EQ(parse(with(2, "792"), &error).windowTicks, 47520);
  EXPECT_EQ(parse(with(3, "8"), &error).keywordCount, 8);
  // Beyond 0 and 1 a probability means never or always, infinities included.
  EXPECT_EQ(parse(with(4, "inf"), &error).keywordProbability, HUGE_VAL);
  EXPECT_EQ(parse(with(4, "-inf"), &error).keywordProbability, -HUGE_VAL);
}

TEST(ParseArguments, TooFewValuesNameAllEleven) {
  std::string error;
  parse(testing_support::words("1 1 2 0.5 2 100 3 0 0 0"), &error);
  EXPECT_EQ(error,
            "usage: fixplan QUIET WINDOW_MINUTES KEYWORDS PROBABILITY STREAMS DOMAIN TMAX UNUSED "
            "UNUSED UNUSED GENERATE_CN (10 of 11 values given)");
}

}  // namespace
