// What both programs' main functions share: exit statuses and the one-line error reports.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/core.h"
#include "core/errors.h"

namespace core {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRunFailure = 1;  // an I/O or memory failure during the run
inline constexpr int kExitRejected = 2;    // bad values or a bad cn.txt

// What the body of a program sets up, so that a failure can be reported in context.
struct ProgramState {
  MemoryAccount account;       // the budget, and what the process held before the run
  std::unique_ptr<Core> core;  // set once the core exists

  // The run's core, its account started from `account`.
  Core& makeCore(const RunParameters& params) {
    core = std::make_unique<Core>(params, "", account);
    return *core;
  }
};

// Runs body and turns InvalidInput, IoError and memory exhaustion into one line on standard
// error (prefixed with the program name) and the matching exit status.
int runProgram(const std::string& name, const std::function<void(ProgramState&)>& body);

// Parses the eleven values or throws InvalidInput.
RunParameters parseOrReject(int argc, const char* const* argv);

}  // namespace core
