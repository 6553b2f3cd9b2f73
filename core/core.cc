/*
 * Sets up a run and writes its console messages, results and log. The constructor charges for the
 * graph and windows before building them and creates no output file; openOutputs does that, before
 * any printing. startClock sets the baseline and zeroes the count that writeLog reports.
 */
#include "core/core.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace core {

void Console::write(std::string_view text) {
  // back() below is undefined on an empty view.
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  midLine_ = text.back() != '\n';
}

void Console::writeLine(std::string_view text) {
  if (midLine_) std::fputc('\n', stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  midLine_ = false;
}

// Members initialise in declaration order, which puts directory_ last: both file names are built
// before directory is moved from.
Core::Core(const RunParameters& p, std::string directory, MemoryAccount account)
    : run_(std::make_unique<RunContext>(account)),
      scope_(*run_),
      storeMode(storeModeFromEnvironment()),
      charge_(JoinGraph::bytesFor(p.streamCount) +
              StreamWindows::bytesFor(p.streamCount, p.windowTicks)),
      params(p),
      graph(p.streamCount),
      windows(p.streamCount, p.windowTicks),
      resultFile(directory + "result.txt", true),
      logFile(directory + "log.txt", true),
      directory_(std::move(directory)) {}

void Core::openOutputs() {
  resultFile.open();
  logFile.open();
}

std::int64_t processClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // 2 s and 345678901 ns give 2345; the fraction is cut off.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Core::startClock() {
  clockStart = processClockMs();
  outputCounter = 0;
}

void Core::writeLog() {
  const double seconds = static_cast<double>(processClockMs() - clockStart) / 1000.0;
  char text[64];
  // %g keeps six significant digits: 1234.567 prints as 1234.57.
  std::snprintf(text, sizeof text, "%g", seconds);
  logFile << "CPU time: " << text;
  logFile.endLine();
  logFile << "Output counter: " << static_cast<long long>(outputCounter);
  logFile.endLine();
}

void Core::printResult(const PartialResult& r) {
  for (int i = 0; i < r.length; ++i) printTuple(*r.tuples[i]);
  // Each tuple has ended its own line, so this leaves a blank line after the result.
  resultFile.endLine();
}

void Core::printTuple(const Tuple& t) {
  OutputFile& out = resultFile;
  out << "timestamp: " << unsigned{t.timestamp} << " keywords: ";
  for (int i = 0; i < params.keywordCount; ++i) {
    if (containsKeyword(t.keywords, i)) out << i << ' ';
  }
  out << "stream: " << windows.streamOf(&t) << " columns: ";
  for (auto c : t.columns) out << unsigned{c} << ' ';
  out.endLine();
}

}  // namespace core
