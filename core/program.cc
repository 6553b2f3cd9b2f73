#include "core/program.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/memory_budget.h"

namespace core {
namespace {

void report(ProgramState& state, const std::string& line) {
  if (state.core) {
    state.core->console.writeLine(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Formatted without allocating: the heap is what just ran out. `budget`: the budget's verdict,
// null when the allocator itself failed.
void reportOutOfMemory(ProgramState& state, const std::string& name, const OutOfMemory* budget) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  char line[160];
  if (state.core && state.core->now >= 1 && state.core->now <= kLastTick) {
    std::snprintf(line, sizeof line, "%s: out of memory at tick %u", name.c_str(),
                  unsigned{state.core->now});
  } else if (budget) {
    std::snprintf(
        line, sizeof line, "%s: out of memory during start-up: needs %llu MiB, %llu MiB available",
        name.c_str(),
        static_cast<unsigned long long>(budget->needed / kMiB + (budget->needed % kMiB != 0)),
        static_cast<unsigned long long>(budget->available / kMiB));
  } else {
    std::snprintf(line, sizeof line, "%s: out of memory during start-up", name.c_str());
  }
  if (state.core) {
    state.core->console.writeLine(line);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}

// The signals that end a run from outside: the run still ends as by default, but with every
// output file cut back to its last whole line, as a failed write leaves it.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void endOnSignal(int signal) {
  cutOutputsToWholeLines();
  // The handler was reset to the default action on entry; the signal is blocked until the
  // handler returns, and then ends the process.
  std::raise(signal);
}

void cutFilesOnEndingSignals() {
  struct sigaction action {};
  action.sa_handler = endOnSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int s : kEndingSignals) sigaddset(&action.sa_mask, s);
  for (const int s : kEndingSignals) {
    struct sigaction current {};
    // A signal ignored by whoever started the run (nohup) stays ignored.
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

// A closed standard descriptor would go to the next file opened, and console lines into that
// file. The console only shows progress: a console that went away (a closed pipe) must not stop
// the run, and a file past the size limit is a write failure like a full disk.
void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open takes the lowest free descriptor, which is fd.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  cutFilesOnEndingSignals();
}

}  // namespace

RunParameters parseOrReject(int argc, const char* const* argv) {
  RunParameters params;
  std::string error;
  if (!parseArguments(argc, argv, &params, &error)) throw InvalidInput{error};
  return params;
}

int runProgram(const std::string& name, const std::function<void(ProgramState&)>& body) {
  prepareProcess();
  ProgramState state;
  try {
    state.account = memoryAccountFromSystem();
    body(state);
    return kExitOk;
  } catch (const InvalidInput& e) {
    report(state, name + ": " + e.message);
    return kExitRejected;
  } catch (const IoError& e) {
    report(state, name + ": cannot " + e.action + " " + e.file + ": " +
                      (e.reason ? e.reason : std::strerror(e.error)));
    return kExitRunFailure;
  } catch (const OutOfMemory& e) {
    reportOutOfMemory(state, name, &e);
    return kExitRunFailure;
  } catch (const std::bad_alloc&) {
    reportOutOfMemory(state, name, nullptr);
    return kExitRunFailure;
  } catch (const std::length_error&) {
    reportOutOfMemory(state, name, nullptr);
    return kExitRunFailure;
  }
}

}  // namespace core
