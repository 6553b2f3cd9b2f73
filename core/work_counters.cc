#include "core/work_counters.h"

#include "core/output_file.h"

namespace core {

WorkCounters& work() {
  static WorkCounters counters;
  return counters;
}

std::string WorkCounters::report() const {
  const std::pair<const char*, std::uint64_t> lines[] = {
      {"probe steps", probeSteps},           {"purge steps", purgeSteps},
      {"parent calls", parentCalls},         {"stored results appended", storedAppended},
      {"complete results", completeResults}, {"joins created", joinsCreated},
      {"joins released", joinsReleased},     {"peak live joins", peakLiveJoins},
      {"peak stored results", peakStored},   {"peak stored bytes", peakStoredBytes},
  };
  std::string text;
  for (const auto& [name, value] : lines) {
    text += name;
    text += ": ";
    text += std::to_string(value);
    text += '\n';
  }
  return text;
}

void WorkCounters::write(const std::string& path) const {
  OutputFile out(path, false);
  out.open();
  out << report();
  out.close();
}

}  // namespace core
