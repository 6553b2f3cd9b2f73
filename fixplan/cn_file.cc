#include "fixplan/cn_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/memory_budget.h"

namespace cn {

void writeCn(const CnBuilder& builder, core::OutputFile& out) {
  out << builder.length();
  out.endLine();
  for (int i = 0; i < builder.length(); ++i) {
    const TupleSetNode& n = builder.graph().node(builder.slot(i).node);
    out << n.stream << ' ' << unsigned{n.keywordSet} << ' ' << builder.slot(i).parent;
    out.endLine();
  }
}

void writeCnEnd(core::OutputFile& out) {
  out << "-1";
  out.endLine();
}

namespace {

// Whitespace-separated integers with the line each stands on.
class Tokens {
 public:
  Tokens(const std::string& text, const std::string& name) : text_(text), name_(name) {}

  [[noreturn]] void fail(int line, const std::string& fault) const {
    throw core::InvalidInput{name_ + " line " + std::to_string(line) + ": " + fault};
  }

  // False at the end of the text.
  bool next(long long* value) {
    skipSpace();
    if (pos_ == text_.size()) return false;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    const std::string token = text_.substr(start, pos_ - start);
    std::size_t digits = token[0] == '-' || token[0] == '+' ? 1 : 0;
    bool ok = digits < token.size() && token.size() - digits <= 18;
    for (std::size_t i = digits; ok && i < token.size(); ++i)
      ok = std::isdigit(static_cast<unsigned char>(token[i]));
    if (!ok) fail(line_, "\"" + token.substr(0, 32) + "\" is not an integer");
    *value = std::stoll(token);
    return true;
  }

  // The next integer, which must exist.
  long long expect(const char* what) {
    long long v;
    if (!next(&v)) fail(line_, std::string("file ends before ") + what + " (no closing -1)");
    return v;
  }

  int line() {
    skipSpace();
    return line_;
  }

  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }

  const std::string& text_;
  const std::string& name_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

std::vector<CnRecord> parseCn(const std::string& text, const std::string& name,
                              const core::RunParameters& params, const core::JoinGraph& joins) {
  const int n = params.streamCount;
  const long long sets = 1LL << params.keywordCount;
  const unsigned allKeywords = static_cast<unsigned>(sets - 1);
  Tokens tokens(text, name);
  std::vector<CnRecord> records;
  core::MemoryCharge charge;  // for the records while they are read
  for (;;) {
    const int lengthLine = tokens.line();
    const long long length = tokens.expect("a record length");
    if (length == -1) break;
    if (length < 1 || length > params.Tmax) {
      tokens.fail(lengthLine, "record length " + std::to_string(length) +
                                  " is outside 1 to Tmax (" + std::to_string(params.Tmax) + ")");
    }
    charge.grow(sizeof(CnRecord) + static_cast<std::size_t>(length) * sizeof(CnSlotRecord));
    CnRecord record;
    record.reserve(static_cast<std::size_t>(length));
    unsigned covered = 0;
    for (long long i = 0; i < length; ++i) {
      const int line = tokens.line();
      const long long s = tokens.expect("the end of a record");
      const long long x = tokens.expect("the end of a record");
      const long long p = tokens.expect("the end of a record");
      if (s < 0 || s >= n) {
        tokens.fail(line,
                    "stream " + std::to_string(s) + " is outside 0 to " + std::to_string(n - 1));
      }
      if (x < 0 || x >= sets) {
        tokens.fail(line, "keyword set " + std::to_string(x) + " is outside 0 to " +
                              std::to_string(sets - 1));
      }
      if (i == 0 ? p != -1 : (p < 0 || p >= i)) {
        tokens.fail(line, "parent position " + std::to_string(p) + " must be " +
                              (i == 0 ? std::string("-1 on a record's first slot")
                                      : "from 0 to " + std::to_string(i - 1)));
      }
      if (i > 0 && joins.joinColumn(record[p].stream, static_cast<int>(s)) == -1) {
        tokens.fail(line, "stream " + std::to_string(s) + " cannot join its parent slot's stream " +
                              std::to_string(record[p].stream));
      }
      covered |= static_cast<unsigned>(x);
      record.push_back({static_cast<int>(s), static_cast<int>(x), static_cast<int>(p)});
    }
    if (covered != allKeywords) {
      tokens.fail(lengthLine, "record does not cover all " + std::to_string(params.keywordCount) +
                                  " keywords (written for another N or K?)");
    }
    records.push_back(std::move(record));
  }
  const int line = tokens.line();
  if (!tokens.atEnd()) tokens.fail(line, "text after the closing -1");
  return records;
}

std::vector<CnRecord> readCnFile(const std::string& path, const core::RunParameters& params,
                                 const core::JoinGraph& joins) {
  auto unreadable = [&path] {
    return core::InvalidInput{path + ": cannot read: " + std::strerror(errno)};
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw unreadable();
  std::string text;
  // Charged before it is read: a file too large for memory is a memory failure at once.
  core::MemoryCharge charge;
  struct stat info {};
  if (fstat(fd, &info) == 0 && info.st_size > 0) {
    try {
      charge.grow(static_cast<std::uint64_t>(info.st_size));
    } catch (...) {
      ::close(fd);
      throw;
    }
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const auto e = unreadable();
      ::close(fd);
      throw e;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return parseCn(text, path, params, joins);
}

}  // namespace cn
