#include "fixplan/cn_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cn/enumeration.h"
#include "core/errors.h"
#include "core/memory_budget.h"
#include "core/printable.h"

namespace cn {

// Parents are written as slot positions within the record, so the slots must stay in builder order
// for the record to read back.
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

// The most of a token a message shows.
constexpr std::size_t kShownTokenBytes = 32;

[[noreturn]] void fail(const std::string& name, int line, const std::string& fault) {
  throw core::InvalidInput{name + " line " + std::to_string(line) + ": " + fault};
}

// Whitespace-separated integers with the line each stands on.
class Tokens {
 public:
  Tokens(const std::string& text, const std::string& name) : text_(text), name_(name) {}

  [[noreturn]] void fail(int line, const std::string& fault) const { cn::fail(name_, line, fault); }

  // False at the end of the text.
  bool next(long long* value) {
    skipSpace();
    if (pos_ == text_.size()) return false;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    const std::string_view token(text_.data() + start, pos_ - start);
    const std::size_t digits = token[0] == '-' || token[0] == '+' ? 1 : 0;
    bool ok = digits < token.size() && token.size() - digits <= 18;
    long long magnitude = 0;
    for (std::size_t i = digits; ok && i < token.size(); ++i) {
      ok = std::isdigit(static_cast<unsigned char>(token[i]));
      magnitude = magnitude * 10 + (token[i] - '0');
    }
    if (!ok) {
      fail(line_, "\"" + core::printable(token, kShownTokenBytes) + "\" is not an integer");
    }
    *value = token[0] == '-' ? -magnitude : magnitude;
    return true;
  }

  // The next integer, which must exist.
  long long expect(const char* what) {
    long long v;
    if (!next(&v)) fail(line_, std::string("file ends before ") + what + " (no closing -1)");
    return v;
  }

  // Skips to the next token first, so a fault is reported where that token stands and not where
  // the previous one ended.
  int line() {
    skipSpace();
    return line_;
  }

  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }

 private:
  // A line ends with \n, \r\n or a lone \r.
  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      const char c = text_[pos_++];
      if (c == '\n' || (c == '\r' && (pos_ == text_.size() || text_[pos_] != '\n'))) ++line_;
    }
  }

  // References, not copies: the text and the name must outlive this object.
  const std::string& text_;
  const std::string& name_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// The records of a file, each within the ranges of the setting, as far as the text holds them.
struct ParsedCn {
  CnRecordList records;
  std::vector<int> lines;  // the line of each record's length
  int endLine = 0;         // the line of the closing -1
  int longest = 0;
  core::MemoryCharge linesCharge;  // for the room of lines, charged before it is taken
};

// Nothing is sized by a declared length: a record grows by the slots actually read.
ParsedCn parseRecords(Tokens& tokens, const core::RunParameters& params,
                      const core::JoinGraph& joins) {
  const int n = params.streamCount;
  const long long sets = 1LL << params.keywordCount;
  const unsigned allKeywords = static_cast<unsigned>(sets - 1);
  ParsedCn parsed;
  for (;;) {
    const int lengthLine = tokens.line();
    const long long length = tokens.expect("a record length");
    if (length == -1) {
      parsed.endLine = lengthLine;
      break;
    }
    if (length < 1 || length > params.Tmax) {
      tokens.fail(lengthLine, "record length " + std::to_string(length) +
                                  " is outside 1 to Tmax (" + std::to_string(params.Tmax) + ")");
    }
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
      if (i > 0) {
        const int parentStream = parsed.records.last()[static_cast<std::size_t>(p)].stream;
        if (joins.joinColumn(parentStream, static_cast<int>(s)) == -1) {
          tokens.fail(line, "stream " + std::to_string(s) +
                                " cannot join its parent slot's stream " +
                                std::to_string(parentStream));
        }
      }
      covered |= static_cast<unsigned>(x);
      parsed.records.push({static_cast<int>(s), static_cast<int>(x), static_cast<int>(p)});
    }
    if (covered != allKeywords) {
      tokens.fail(lengthLine, "record does not cover all " + std::to_string(params.keywordCount) +
                                  " keywords (written for another N or K?)");
    }
    parsed.longest = std::max(parsed.longest, static_cast<int>(length));
    if (parsed.lines.size() == parsed.lines.capacity()) {
      const std::size_t room = std::max<std::size_t>(64, 2 * parsed.lines.capacity());
      parsed.linesCharge.resize((parsed.lines.capacity() + room) * sizeof(int));
      parsed.lines.reserve(room);
      parsed.linesCharge.resize(room * sizeof(int));
    }
    parsed.lines.push_back(lengthLine);
  }
  const int line = tokens.line();
  if (!tokens.atEnd()) tokens.fail(line, "text after the closing -1");
  return parsed;
}

// The first difference between a record and the builder's tree, or "" when they are equal.
std::string difference(CnRecordList::Record record, const CnBuilder& builder) {
  // Lengths are compared first because the loop indexes the record by the builder's positions.
  if (static_cast<int>(record.size()) != builder.length()) {
    return "its length should be " + std::to_string(builder.length());
  }
  for (int i = 0; i < builder.length(); ++i) {
    const TupleSetNode& node = builder.graph().node(builder.slot(i).node);
    const CnSlotRecord expected{node.stream, node.keywordSet, builder.slot(i).parent};
    if (!(record[static_cast<std::size_t>(i)] == expected)) {
      return "slot " + std::to_string(i) + " should be \"" + std::to_string(expected.stream) + " " +
             std::to_string(expected.keywordSet) + " " + std::to_string(expected.parent) + "\"";
    }
  }
  return "";
}

// Runs the enumeration up to the longest record and compares as it goes, stopping at the first
// record that differs and as soon as the enumeration has more records than the file.
void compareWithEnumeration(const ParsedCn& parsed, const std::string& name,
                            const core::RunParameters& params, const core::JoinGraph& joins) {
  const std::string setting = "the enumeration for N = " + std::to_string(params.streamCount) +
                              ", K = " + std::to_string(params.keywordCount);
  std::size_t next = 0;
  CnRecordList::Iterator record = parsed.records.begin();
  // A file without records has longest 0; enumerating up to length 1 still catches a one-slot
  // network that it lacks.
  enumerateCandidateNetworks(
      joins, params.keywordCount, std::max(1, parsed.longest), [](int, int) {},
      [&](const CnBuilder& builder) {
        // Must come before *record, which is at the end of the list once the file has run out.
        if (next == parsed.records.size()) {
          fail(name, parsed.endLine,
               "file ends where record " + std::to_string(next + 1) + " of " + setting + " is due");
        }
        const std::string fault = difference(*record, builder);
        ++record;
        if (!fault.empty()) {
          fail(name, parsed.lines[next],
               "record " + std::to_string(next + 1) + " differs from " + setting + ": " + fault);
        }
        ++next;
      });
  // The enumeration ended first, so next is the first record without a counterpart.
  if (next < parsed.records.size()) {
    fail(name, parsed.lines[next],
         "record " + std::to_string(next + 1) + " is past the end of " + setting + " (" +
             std::to_string(next) + " records up to length " +
             std::to_string(std::max(1, parsed.longest)) + ")");
  }
}

}  // namespace

CnRecordList parseCn(const std::string& text, const std::string& name,
                     const core::RunParameters& params, const core::JoinGraph& joins,
                     CnOrigin origin) {
  Tokens tokens(text, name);
  ParsedCn parsed = parseRecords(tokens, params, joins);
  if (origin == CnOrigin::kEarlierRun) compareWithEnumeration(parsed, name, params, joins);
  // The charge stays behind in parsed; only the records go to the caller.
  return std::move(parsed.records);
}

namespace {

core::InvalidInput notARegularFile(const std::string& path, const struct stat& info) {
  const mode_t m = info.st_mode;
  const char* kind = S_ISDIR(m)    ? "a directory"
                     : S_ISFIFO(m) ? "a FIFO"
                     : S_ISSOCK(m) ? "a socket"
                     : S_ISCHR(m)  ? "a character device"
                     : S_ISBLK(m)  ? "a block device"
                                   : "of another kind";
  return core::InvalidInput{path + ": not a regular file (" + kind + ")"};
}

// A byte no token holds: the file is refused there, so reading can stop.
bool foreign(unsigned char c) {
  return !std::isspace(c) && !std::isdigit(c) && c != '-' && c != '+';
}

// The text of a regular file, read and charged as it comes in: a device or a file growing as it
// is read cannot take memory past the budget. Reading ends soon after a foreign byte, with
// enough of its token for the message.
std::string readText(int fd, const std::string& path, std::size_t sizeHint,
                     core::MemoryCharge& charge) {
  std::string text;
  std::size_t foreignAt = std::string::npos;
  char chunk[1 << 16];
  while (foreignAt == std::string::npos || text.size() < foreignAt + kShownTokenBytes) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw core::InvalidInput{path + ": cannot read: " + std::strerror(errno)};
    }
    const std::size_t n = static_cast<std::size_t>(got);
    if (text.size() + n > text.capacity()) {
      // Room for the size the file had when opened once its first chunk held only tokens, so
      // that its text is not held twice while it grows; past that, by doubling.
      const std::size_t fits = foreignAt == std::string::npos && !text.empty() ? sizeHint + 1 : 0;
      const std::size_t room = std::max({text.size() + n, 2 * text.capacity(), fits});
      // The old room and the new are both held while the text moves.
      charge.resize(text.capacity() + room);
      text.reserve(room);
      charge.resize(room);
    }
    const std::size_t from = text.size();
    text.append(chunk, n);
    for (std::size_t i = from; foreignAt == std::string::npos && i < text.size(); ++i) {
      if (foreign(static_cast<unsigned char>(text[i]))) foreignAt = i;
    }
  }
  return text;
}

}  // namespace

CnRecordList readCnFile(const std::string& path, const core::RunParameters& params,
                        const core::JoinGraph& joins, CnOrigin origin) {
  // Non-blocking: a FIFO without a writer must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  if (fd < 0) {
    const int error = errno;
    // A socket cannot be opened at all.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      throw notARegularFile(path, info);
    throw core::InvalidInput{path + ": cannot read: " + std::strerror(error)};
  }
  std::string text;
  core::MemoryCharge charge;
  try {
    if (fstat(fd, &info) != 0) {
      throw core::InvalidInput{path + ": cannot read: " + std::strerror(errno)};
    }
    if (!S_ISREG(info.st_mode)) throw notARegularFile(path, info);
    text = readText(fd, path, static_cast<std::size_t>(info.st_size), charge);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return parseCn(text, path, params, joins, origin);
}

}  // namespace cn
