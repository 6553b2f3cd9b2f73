// Parses the input as a command line, one value per line, and checks what parseArguments makes
// of it: accepted values lie within their limits; a refusal is one line naming the value.
// Nothing is allocated from the values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/run_parameters.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_run_parameters: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> texts{"fixplan"};
  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= text.size() && texts.size() < 16;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    texts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& t : texts) argv.push_back(t.c_str());

  core::RunParameters p;
  std::string error;
  if (!core::parseArguments(static_cast<int>(argv.size()), argv.data(), &p, &error)) {
    if (error.empty() || error.find('\n') != std::string::npos) fail("refusal", error);
    if (error.rfind("value ", 0) != 0 && error.rfind("usage: ", 0) != 0) fail("refusal", error);
    return 0;
  }
  if (argv.size() < core::kValueCount + 1) fail("accepted", "fewer than eleven values");
  if (p.windowTicks < 60 || p.windowTicks > core::kMaxWindowMinutes * 60 ||
      p.windowTicks % 60 != 0) {
    fail("accepted window ticks", std::to_string(p.windowTicks));
  }
  if (p.keywordCount < 0 || p.keywordCount > core::kMaxKeywords) {
    fail("accepted K", std::to_string(p.keywordCount));
  }
  if (p.streamCount < 1) fail("accepted N", std::to_string(p.streamCount));
  if (p.Tmax < 1) fail("accepted Tmax", std::to_string(p.Tmax));
  if (std::isnan(p.keywordProbability)) fail("accepted p", "nan");
  return 0;
}
