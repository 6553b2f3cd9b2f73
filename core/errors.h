// The two failures a program reports in one line: input it refuses (status 2) and an output
// file it cannot create or write (status 1).
#pragma once

#include <string>

namespace core {

// Thrown for a rejected invocation, before any output file is created.
struct InvalidInput {
  std::string message;
};

// Thrown when an output file cannot be created or written.
struct IoError {
  std::string file;
  std::string action;            // "create" or "write"
  int error;                     // errno
  const char* reason = nullptr;  // shown instead of errno's text when set
};

}  // namespace core
