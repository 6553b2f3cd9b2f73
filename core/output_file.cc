#include "core/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace core {

// An open file as a signal handler sees it: only lock-free atomics, no locks, no allocation.
struct TrackedFile {
  static constexpr int kFree = -1;
  static constexpr int kClaimed = -2;  // taken, its descriptor not yet published
  std::atomic<int> fd{kFree};
  std::atomic<off_t> wholeLines{0};
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<off_t>::is_always_lock_free);

// A program keeps a handful of files open; one past these is written as before but not cut on
// a signal.
constexpr int kTrackedFiles = 16;
TrackedFile trackedFiles[kTrackedFiles];

TrackedFile* track(int fd) {
  for (TrackedFile& t : trackedFiles) {
    int expected = TrackedFile::kFree;
    if (t.fd.compare_exchange_strong(expected, TrackedFile::kClaimed)) {
      t.wholeLines.store(0);
      t.fd.store(fd);
      return &t;
    }
  }
  return nullptr;
}

}  // namespace

void cutOutputsToWholeLines() noexcept {
  for (TrackedFile& t : trackedFiles) {
    const int fd = t.fd.load();
    if (fd >= 0) {
      [[maybe_unused]] const int cut = ::ftruncate(fd, t.wholeLines.load());
    }
  }
}

OutputFile::~OutputFile() { closeDescriptor(); }

void OutputFile::untrack() {
  // Before the close: the descriptor's number may be reused as soon as it is closed.
  if (tracked_) tracked_->fd.store(TrackedFile::kFree);
  tracked_ = nullptr;
}

void OutputFile::closeDescriptor() {
  if (fd_ < 0) return;
  untrack();
  ::close(fd_);
  fd_ = -1;
}

void OutputFile::open() {
  // Non-blocking: a FIFO without a reader must not hold the run.
  fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd_ < 0) {
    const int error = errno;
    struct stat info {};
    // Without a reader the open fails, with one it would succeed: either way not a file.
    if (error == ENXIO && ::stat(name_.c_str(), &info) == 0 &&
        (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
      throw IoError{name_, "create", error, S_ISFIFO(info.st_mode) ? "Is a FIFO" : "Is a socket"};
    }
    throw IoError{name_, "create", error};
  }
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    const int error = errno;
    closeDescriptor();
    throw IoError{name_, "create", error};
  }
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    closeDescriptor();
    throw IoError{name_, "create", 0, S_ISFIFO(info.st_mode) ? "Is a FIFO" : "Is a socket"};
  }
  // Devices such as a terminal would otherwise refuse writes they cannot take at once.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  written_ = 0;
  wholeLines_ = 0;
  tracked_ = track(fd_);
}

void OutputFile::close() {
  if (fd_ < 0) return;
  flush();
  untrack();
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
    if (end) {
      wholeLines_ = written_ + (static_cast<const char*>(end) - buffer_.data()) + 1;
      if (tracked_) tracked_->wholeLines.store(wholeLines_);
    }
    done += got;
  }
  written_ += static_cast<off_t>(buffer_.size());
  buffer_.clear();
}

}  // namespace core
