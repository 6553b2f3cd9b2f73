// The state of a run: its context (memory account, stores' shared state, counters),
// parameters, random source, join graph, windows, the tick, the result count and the output
// files. A program makes exactly one; tests make one per setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/join_graph.h"
#include "core/memory_budget.h"
#include "core/output_file.h"
#include "core/partial_result.h"
#include "core/random_source.h"
#include "core/run_context.h"
#include "core/run_parameters.h"
#include "core/store_mode.h"
#include "core/stream_windows.h"
#include "core/tuple.h"
#include "core/work_counters.h"

namespace core {

// The console is standard error, unbuffered. Remembers whether progress marks left the cursor
// mid-line, so that a later message starts on a line of its own. A write that fails is dropped:
// the console only shows progress.
class Console {
 public:
  void write(std::string_view text);
  // Writes text and a line end, starting on a fresh line.
  void writeLine(std::string_view text);

 private:
  bool midLine_ = false;
};

class Core {
  // First, and the thread's run from here on: everything below charges to it, and goes before
  // it. On the heap, not inline: held inside the Core, its 3.5 KiB (the block cache's lists)
  // made fixplan some 4% slower on its 55 000-join benchmark, with the same instructions and
  // simulated cache misses.
  std::unique_ptr<RunContext> run_;
  RunScope scope_;

 public:
  // Whether the run's stores may index their entries (STREAMKWS_STORES). Read first, so that a
  // value it refuses ends the run before anything is allocated.
  const StoreMode storeMode;

 private:
  // For the join graph and the windows, charged before either is made: a setting too large for
  // memory ends before anything is allocated.
  MemoryCharge charge_;

 public:
  // initCore: reads the store mode, builds the join graph, then the windows. `directory`
  // prefixes the output file names ("" for the working directory); `account` is what the run's
  // memory account starts from (no budget in tests). Throws InvalidInput for a store mode that
  // cannot be read. The thread that makes it works for its run until it goes.
  explicit Core(const RunParameters& params, std::string directory = "",
                MemoryAccount account = {});
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  RunContext& run() { return *run_; }

  // Creates result.txt and log.txt. Throws IoError.
  void openOutputs();
  std::string path(const std::string& name) const { return directory_ + name; }

  // clockStart = the process clock now; outputCounter = 0.
  void startClock();
  // Appends the "CPU time: " and "Output counter: " lines to log.txt.
  void writeLog();

  // The sink's behaviour: count a complete result and print it unless the run is quiet.
  void deliver(const PartialResult& r) {
    ++outputCounter;
    countComplete();
    if (!params.quiet) printResult(r);
  }
  // n complete results that the sink would only have counted: a quiet run outside the counting
  // build.
  void countDelivered(std::size_t n) { outputCounter += static_cast<std::int64_t>(n); }
  void printResult(const PartialResult& r);
  void printTuple(const Tuple& t);

  const RunParameters params;
  JoinGraph graph;
  StreamWindows windows;
  RandomSource random;
  Console console;
  OutputFile resultFile;
  OutputFile logFile;

  Tick now = 0;                    // 0 before the run, 1..18000 during it
  std::int64_t outputCounter = 0;  // complete results since the clock was last started
  std::int64_t clockStart = 0;     // process clock at the last startClock, milliseconds

 private:
  std::string directory_;
};

// Processor time used by this process since it started, in whole milliseconds.
std::int64_t processClockMs();

}  // namespace core
