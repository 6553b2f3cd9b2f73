/*
 * Writes candidate networks as text records and reads them back, throwing InvalidInput at the
 * first fault. On reading, the whole text is loaded, split into integers and turned into records
 * whose ranges, parents, joins and keyword cover are checked slot by slot. A file from an earlier
 * run is then compared with a fresh enumeration, in step, so order matters as much as content.
 * Records are stored only after their memory is charged.
 */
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

[[noreturn]] void fail(const std::string& name, int line, const std::string& fault) {
  throw core::InvalidInput{name + " line " + std::to_string(line) + ": " + fault};
}

// A token as it may be shown on a terminal: control bytes (below 0x20, 0x7f, 0x80 to 0x9f)
// become \xNN, so that a file cannot send escape sequences to the console.
std::string printable(std::string_view token) {
  std::string out;
  for (const unsigned char c : token) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      // Room for the backslash, the x, two hex digits and the closing null: byte 0x1b becomes
      // \x1b.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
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
    // A lone sign has no digits and is refused. At most 18 digits, leading zeros included, keep
    // magnitude below 10^18, so it cannot overflow a long long.
    bool ok = digits < token.size() && token.size() - digits <= 18;
    long long magnitude = 0;
    for (std::size_t i = digits; ok && i < token.size(); ++i) {
      ok = std::isdigit(static_cast<unsigned char>(token[i]));
      magnitude = magnitude * 10 + (token[i] - '0');
    }
    // Quotes at most 32 bytes, so a long run without spaces does not flood the message.
    if (!ok) fail(line_, "\"" + printable(token.substr(0, 32)) + "\" is not an integer");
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
  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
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
  core::MemoryCharge charge;  // for the records, as they are read
};

// Nothing is sized by a declared length: a record grows by the slots actually read.
ParsedCn parseRecords(Tokens& tokens, const core::RunParameters& params,
                      const core::JoinGraph& joins) {
  const int n = params.streamCount;
  // With K = 3 there are 8 keyword sets, 0 to 7, and the full mask is 7.
  const long long sets = 1LL << params.keywordCount;
  const unsigned allKeywords = static_cast<unsigned>(sets - 1);
  ParsedCn parsed;
  for (;;) {
    const int lengthLine = tokens.line();
    const long long length = tokens.expect("a record length");
    // Tested before the range check, which would refuse -1 as a length.
    if (length == -1) {
      parsed.endLine = lengthLine;
      break;
    }
    if (length < 1 || length > params.Tmax) {
      tokens.fail(lengthLine, "record length " + std::to_string(length) +
                                  " is outside 1 to Tmax (" + std::to_string(params.Tmax) + ")");
    }
    parsed.charge.grow(sizeof(int));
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
      // A parent must be an earlier slot. That rules out cycles and keeps the lookup of the
      // parent's stream within the record.
      if (i == 0 ? p != -1 : (p < 0 || p >= i)) {
        tokens.fail(line, "parent position " + std::to_string(p) + " must be " +
                              (i == 0 ? std::string("-1 on a record's first slot")
                                      : "from 0 to " + std::to_string(i - 1)));
      }
      if (i > 0) {
        // The record being read is the last one, since its slot 0 started it. It is fetched again
        // for each slot because a push may move the array.
        const int parentStream = parsed.records.last()[static_cast<std::size_t>(p)].stream;
        if (joins.joinColumn(parentStream, static_cast<int>(s)) == -1) {
          tokens.fail(line, "stream " + std::to_string(s) +
                                " cannot join its parent slot's stream " +
                                std::to_string(parentStream));
        }
      }
      covered |= static_cast<unsigned>(x);
      // Charged before the push, so a refused charge stops the reading before the list grows.
      parsed.charge.grow(sizeof(CnSlotRecord));
      parsed.records.push({static_cast<int>(s), static_cast<int>(x), static_cast<int>(p)});
    }
    // With K = 3, a record holding only sets 1 and 4 covers 5, not 7, and is refused at the line
    // of its length.
    if (covered != allKeywords) {
      tokens.fail(lengthLine, "record does not cover all " + std::to_string(params.keywordCount) +
                                  " keywords (written for another N or K?)");
    }
    parsed.longest = std::max(parsed.longest, static_cast<int>(length));
    parsed.lines.push_back(lengthLine);
  }
  // Trailing whitespace is accepted; line() skips it, so other text is reported at its own line.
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

CnRecordList readCnFile(const std::string& path, const core::RunParameters& params,
                        const core::JoinGraph& joins, CnOrigin origin) {
  // Reads errno when called, so it must run before another call can change it.
  auto unreadable = [&path] {
    return core::InvalidInput{path + ": cannot read: " + std::strerror(errno)};
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw unreadable();
  std::string text;
  // Charged before it is read: a file too large for memory is a memory failure at once.
  core::MemoryCharge charge;
  // When the size is unknown or 0, nothing is charged or reserved here, and the loop still reads
  // to the end of the file.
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
    // The end of the file decides when to stop, not the size found above, which only sets the
    // charge and the reserved room.
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before it delivered data, so it is simply repeated.
      if (errno == EINTR) continue;
      // Built before the close, which may overwrite errno.
      const auto e = unreadable();
      ::close(fd);
      throw e;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return parseCn(text, path, params, joins, origin);
}

}  // namespace cn
