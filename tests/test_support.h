// Helpers shared by the tests: settings, scratch directories and running the programs.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cn/cn_records.h"
#include "core/result_store.h"
#include "core/run_parameters.h"
#include "tests/brute_force.h"

namespace testing_support {

// Parameters from the eleven positional texts, e.g. "1 1 2 0.5 2 100 3 0 0 0 1".
core::RunParameters params(const std::string& values);

// A fresh empty directory under the system's temporary directory, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether s holds or counts the entries stored to it: outside the counting build, a store that
// nothing reads keeps none.
inline bool countsEntries(const core::ResultStore& s) {
  return core::kCounting || !s.keepsCountsOnly();
}

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

struct RunOutcome {
  int status;  // exit status, or -1 when killed by a signal
  std::string stderrText;
  std::string stdoutText;
};

// Runs program with the given arguments in directory dir. `prefix` is put before the program
// (e.g. {"prlimit", "--as=..."}).
RunOutcome runIn(const std::string& dir, const std::string& program,
                 const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});

// The candidate networks of the setting, in cn.txt order, enumerated in memory.
std::vector<cn::CnRecord> candidateNetworks(const core::RunParameters& params);
// The same networks for the brute-force counter.
std::vector<bruteforce::Network> bruteNetworks(const std::vector<cn::CnRecord>& records);

// A setting for the brute-force comparisons: the eleven values and how many ticks to run.
struct Setting {
  const char* values;
  int ticks;
};
void PrintTo(const Setting& s, std::ostream* os);
// Whole runs with few keyword-carrying tuples, so joins go idle and come back all the time:
// every end-to-end comparison runs them.
std::vector<Setting> sparseFullRuns();

// Splits on blanks.
std::vector<std::string> words(const std::string& text);
// Splits on sep; empty fields are kept, a final sep ends the last field.
std::vector<std::string> split(const std::string& text, char sep);
// The per-tick count lines of a result.txt, quiet or not: entry i is tick i + 1.
std::vector<std::string> countLines(const std::string& result);
// A test-name suffix for a text such as "fixplan 1 1 2 0.5 ...": [A-Za-z0-9_] only.
std::string nameOf(const std::string& text);
// Names the cases of a test parameterised by goldens with `program` and `values` fields.
struct NameByRun {
  template <class Info>
  std::string operator()(const Info& info) const {
    return nameOf(info.param.program + " " + info.param.values);
  }
};

// The rows of tests/data/NAME, tab-separated, that have `fields` fields; "#" starts a comment.
std::vector<std::vector<std::string>> dataRows(const std::string& name, std::size_t fields);
// The built program "fixplan" or "liveplan".
std::string programPath(const std::string& name);

}  // namespace testing_support
