#include "core/run_parameters.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/printable.h"

namespace core {
namespace {

// Text without leading digits gives 0. strtol saturates at the range of long, and the clamps bring
// that down to int: 3000000000 becomes 2147483647.
int toInt(const char* text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Any number but 1 is false, so "2" is false while "1x" is true.
bool toFlag(const char* text) { return toInt(text) == 1; }

// The value as read, and the text it was read from where that says otherwise: a value clamped
// or cut short must not be reported as if it had been given so.
std::string shownValue(const char* text, const std::string& read) {
  if (read == text) return read;
  std::string shown = "\"";
  shown += printable(text);
  shown += "\" (read as ";
  shown += read;
  shown += ')';
  return shown;
}

// An integer value's place, its name in messages and its limits; high INT_MAX: none beyond the
// int range, which the conversion saturates at.
struct IntLimit {
  int position;
  const char* name;
  int low;
  int high;
};
constexpr IntLimit kWindowLimit{2, "window minutes", kMinWindowMinutes, kMaxWindowMinutes};
constexpr IntLimit kKeywordLimit{3, "keywords K", kMinKeywords, kMaxKeywords};
constexpr IntLimit kStreamLimit{5, "streams N", kMinStreams, INT_MAX};
constexpr IntLimit kTmaxLimit{7, "Tmax", kMinTmax, INT_MAX};

// Whether value is within l; if not, *error names it, as given, and the limits.
bool withinLimit(const char* const* argv, const IntLimit& l, int value, std::string* error) {
  if (value >= l.low && value <= l.high) return true;
  const std::string low = std::to_string(l.low);
  const std::string limit =
      l.high == INT_MAX ? "at least " + low : "from " + low + " to " + std::to_string(l.high);
  *error = "value " + std::to_string(l.position) + " (" + l.name + ") is " +
           shownValue(argv[l.position], std::to_string(value)) + "; it must be " + limit;
  return false;
}

}  // namespace

std::string usageLine(const std::string& program) {
  return "usage: " + program +
         " QUIET WINDOW_MINUTES KEYWORDS PROBABILITY STREAMS DOMAIN TMAX UNUSED UNUSED UNUSED "
         "GENERATE_CN";
}

bool parseArguments(int argc, const char* const* argv, RunParameters* params, std::string* error) {
  if (argc < kValueCount + 1) {
    *error = usageLine(argc > 0 ? argv[0] : "program") + " (" +
             std::to_string(argc > 0 ? argc - 1 : 0) + " of " + std::to_string(kValueCount) +
             " values given)";
    return false;
  }
  RunParameters p;
  p.quiet = toFlag(argv[1]);
  const int minutes = toInt(argv[2]);
  p.keywordCount = toInt(argv[3]);
  p.keywordProbability = std::strtod(argv[4], nullptr);
  p.streamCount = toInt(argv[5]);
  p.domainSize = static_cast<std::uint16_t>(static_cast<unsigned>(toInt(argv[6])));
  p.Tmax = toInt(argv[7]);
  p.generateCn = toFlag(argv[11]);

  if (!withinLimit(argv, kWindowLimit, minutes, error)) return false;
  if (!withinLimit(argv, kKeywordLimit, p.keywordCount, error)) return false;
  if (std::isnan(p.keywordProbability)) {
    *error = "value 4 (probability p) is " + shownValue(argv[4], "nan") + "; it must be a number";
    return false;
  }
  if (!withinLimit(argv, kStreamLimit, p.streamCount, error)) return false;
  if (!withinLimit(argv, kTmaxLimit, p.Tmax, error)) return false;
  p.windowTicks = minutes * 60;
  *params = p;
  return true;
}

}  // namespace core
