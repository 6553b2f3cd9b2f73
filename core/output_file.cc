#include "core/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace core {

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::open() {
  fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw IoError{name_, "create", errno};
}

void OutputFile::close() {
  if (fd_ < 0) return;
  flush();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw IoError{name_, "write", errno};
}

OutputFile& OutputFile::operator<<(long long v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  buffer_.append(digits, end);
  return *this;
}

void OutputFile::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      buffer_.clear();
      // Half a line would read as a plausible value: the file keeps its whole lines only. A
      // device cannot be cut; the error then says enough.
      [[maybe_unused]] const int cut = ::ftruncate(fd_, wholeLines_);
      throw IoError{name_, "write", error};
    }
    const std::size_t got = static_cast<std::size_t>(n);
    const void* end = memrchr(buffer_.data() + done, '\n', got);
    if (end) wholeLines_ = written_ + (static_cast<const char*>(end) - buffer_.data()) + 1;
    done += got;
  }
  written_ += static_cast<off_t>(buffer_.size());
  buffer_.clear();
}

}  // namespace core
