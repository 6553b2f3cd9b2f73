// Text output files written line by line. A line is handed to the operating system as soon as
// it is ended, so a run that stops early keeps every line it wrote; a write that fails, or a
// signal that ends the run, leaves the file cut back to its last whole line.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/errors.h"

namespace core {

struct TrackedFile;

class OutputFile {
 public:
  // `lineFlushed`: every ended line goes out at once; otherwise only when the buffer fills or
  // on close.
  OutputFile(std::string name, bool lineFlushed)
      : name_(std::move(name)), lineFlushed_(lineFlushed) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or truncates the file. A FIFO or a socket is refused, without waiting for a reader.
  // Throws IoError.
  void open();
  // Writes any buffered bytes and closes the file. Throws IoError.
  void close();

  OutputFile& operator<<(std::string_view s) {
    buffer_.append(s);
    return *this;
  }
  OutputFile& operator<<(char c) {
    buffer_.push_back(c);
    return *this;
  }
  OutputFile& operator<<(long long v);
  OutputFile& operator<<(unsigned v) { return *this << static_cast<long long>(v); }
  OutputFile& operator<<(int v) { return *this << static_cast<long long>(v); }

  // Ends the line, flushing it when line-flushed. Throws IoError.
  void endLine() {
    buffer_.push_back('\n');
    if (lineFlushed_ || buffer_.size() >= kBufferLimit) flush();
  }
  // Throws IoError.
  void flush();

 private:
  static constexpr std::size_t kBufferLimit = 1 << 16;

  void untrack();
  void closeDescriptor();

  std::string name_;
  bool lineFlushed_;
  int fd_ = -1;
  off_t written_ = 0;               // bytes in the file before buffer_
  off_t wholeLines_ = 0;            // bytes in the file up to the end of its last whole line
  TrackedFile* tracked_ = nullptr;  // where a signal handler finds fd_ and wholeLines_
  std::string buffer_;
};

// Cuts every open output file back to its last whole line. Async-signal-safe: for a handler
// of a signal that ends the process.
void cutOutputsToWholeLines() noexcept;

}  // namespace core
