/*
 * Turns a run's counters into "name: value" lines and writes them to a file; the counting helpers
 * reach those counters through the calling thread's current run.
 */
#include "core/work_counters.h"

#include "core/output_file.h"
#include "core/run_context.h"
#include "core/store_index.h"

namespace core {

// threadRun is dereferenced unchecked, so it must point at a run before anything is counted on
// this thread.
WorkCounters& work() { return threadRun->work; }

std::string WorkCounters::report() const {
  // liveStored and liveStoredBytes are left out: they only feed the peaks.
  const std::pair<const char*, std::uint64_t> lines[] = {
      {"probe steps", probeSteps},           {"purge steps", purgeSteps},
      {"parent calls", parentCalls},         {"stored results appended", storedAppended},
      {"complete results", completeResults}, {"joins created", joinsCreated},
      {"joins released", joinsReleased},     {"peak live joins", peakLiveJoins},
      {"peak stored results", peakStored},   {"peak stored bytes", peakStoredBytes},
  };
  std::string text;
  auto add = [&text](const char* name, std::uint64_t value) {
    text += name;
    text += ": ";
    text += std::to_string(value);
    text += '\n';
  };
  for (const auto& [name, value] : lines) add(name, value);
  // The steps the scans would have made stay above, the same in both store modes.
  add("index steps", indexSteps);
  return text;
}

void WorkCounters::write(const std::string& path) const {
  OutputFile out(path, false);
  out.open();
  out << report();
  out.close();
}

}  // namespace core
