#include "core/run_parameters.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/printable.h"

namespace core {
namespace {

int toInt(const char* text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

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

std::string outsideLimits(const char* const* argv, int position, const char* name, long long value,
                          const char* limit) {
  return "value " + std::to_string(position) + " (" + name + ") is " +
         shownValue(argv[position], std::to_string(value)) + "; it must be " + limit;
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
             std::to_string(argc > 0 ? argc - 1 : 0) + " of 11 values given)";
    return false;
  }
  // The limits' messages show each value as given.
  const auto limitError = [argv](int position, const char* name, long long value,
                                 const char* limit) {
    return outsideLimits(argv, position, name, value, limit);
  };
  RunParameters p;
  p.quiet = toFlag(argv[1]);
  const int minutes = toInt(argv[2]);
  p.keywordCount = toInt(argv[3]);
  p.keywordProbability = std::strtod(argv[4], nullptr);
  p.streamCount = toInt(argv[5]);
  p.domainSize = static_cast<std::uint16_t>(static_cast<unsigned>(toInt(argv[6])));
  p.Tmax = toInt(argv[7]);
  p.generateCn = toFlag(argv[11]);

  if (minutes < 1 || minutes > kMaxWindowMinutes) {
    *error = limitError(2, "window minutes", minutes, "from 1 to 792");
    return false;
  }
  if (p.keywordCount < 0 || p.keywordCount > kMaxKeywords) {
    *error = limitError(3, "keywords K", p.keywordCount, "from 0 to 8");
    return false;
  }
  if (std::isnan(p.keywordProbability)) {
    *error = "value 4 (probability p) is " + shownValue(argv[4], "nan") + "; it must be a number";
    return false;
  }
  if (p.streamCount < 1) {
    *error = limitError(5, "streams N", p.streamCount, "at least 1");
    return false;
  }
  if (p.Tmax < 1) {
    *error = limitError(7, "Tmax", p.Tmax, "at least 1");
    return false;
  }
  p.windowTicks = minutes * 60;
  *params = p;
  return true;
}

}  // namespace core
