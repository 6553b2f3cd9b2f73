/*
 * Parses the texts of /proc and cgroup files and the user's limit into byte counts, then combines
 * them into one budget. The readers share split, trimmed and numberOf, and return nullopt for text
 * they cannot read; memoryBudgetOf passes over a limit that is not set. Products saturate at
 * kNoMemoryLimit instead of wrapping, so a huge number cannot turn into a small limit.
 */
#include "core/memory_limits.h"

#include <algorithm>
#include <charconv>

#include "core/memory_budget.h"

namespace core {
namespace {

constexpr std::uint64_t kUnlimitedFrom = std::uint64_t{1} << 62;

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The whole of s as an unsigned decimal number.
std::optional<std::uint64_t> numberOf(std::string_view s) {
  std::uint64_t v = 0;
  const char* end = s.data() + s.size();
  auto [stop, ec] = std::from_chars(s.data(), end, v);
  // The stop test refuses trailing characters, so "12 kB" is no number; a value past 64 bits sets
  // ec.
  if (s.empty() || ec != std::errc{} || stop != end) return std::nullopt;
  return v;
}

// Splits s at `sep`, empty parts included.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // The parts are views into the caller's text, which must outlive them. An empty s gives one
  // empty part, never an empty list.
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The components of a cgroup path with "." and ".." resolved; none when ".." climbs above the
// root.
std::optional<std::vector<std::string_view>> cgroupComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return parts;
}

// base/a/b/c/file, base/a/b/file, base/a/file, base/file.
void addWithParents(const std::string& base, const std::vector<std::string_view>& parts,
                    const char* file, std::vector<std::string>* files) {
  // Counts down from all components to none, so the last path is the root's own file; testing
  // before the decrement keeps the unsigned n from wrapping.
  for (std::size_t n = parts.size() + 1; n-- > 0;) {
    std::string path = base;
    for (std::size_t i = 0; i < n; ++i) (path += '/') += parts[i];
    (path += '/') += file;
    files->push_back(std::move(path));
  }
}

// x less the eighth of x kept back for what is not accounted.
std::uint64_t lessMargin(std::uint64_t x) { return x - x / 8; }

}  // namespace

std::optional<std::uint64_t> memAvailableOf(std::string_view meminfo) {
  for (std::string_view line : split(meminfo, '\n')) {
    constexpr std::string_view kKey = "MemAvailable:";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = trimmed(line.substr(kKey.size()));
    // The unit must be there, since the product below assumes it: "8000 kB" gives 8000 * 1024 =
    // 8192000 bytes.
    if (!value.ends_with("kB")) return std::nullopt;
    const auto kib = numberOf(trimmed(value.substr(0, value.size() - 2)));
    if (!kib) return std::nullopt;
    return memoryProduct(*kib, 1024);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroupLimitOf(std::string_view text) {
  const auto v = numberOf(trimmed(text));
  if (!v || *v >= kUnlimitedFrom) return std::nullopt;
  return v;
}

std::vector<std::string> cgroupLimitFiles(std::string_view procSelfCgroup) {
  std::vector<std::string> files;
  for (std::string_view line : split(procSelfCgroup, '\n')) {
    // hierarchy-id:controllers:path; the path may itself hold ':'.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    // In "4:cpu,memory:/x" the colons stand at 1 and 12, so the list is the 12 - 1 - 1 = 10
    // characters between them.
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const auto parts = cgroupComponents(line.substr(second + 1));
    if (!parts) continue;
    // A v2 line has the form "0::/a/b": hierarchy 0 and no controllers. Both possible mounts are
    // listed, without checking which exists.
    if (line.substr(0, first) == "0" && controllers.empty()) {
      addWithParents("/sys/fs/cgroup", *parts, "memory.max", &files);
      addWithParents("/sys/fs/cgroup/unified", *parts, "memory.max", &files);
    } else {
      const auto names = split(controllers, ',');
      // Whole names are compared, so a controller whose name merely contains "memory" does not
      // count.
      if (std::find(names.begin(), names.end(), "memory") != names.end()) {
        addWithParents("/sys/fs/cgroup/memory", *parts, "memory.limit_in_bytes", &files);
      }
    }
  }
  return files;
}

std::optional<ProcessPages> processPagesOf(std::string_view statm) {
  const auto fields = split(trimmed(statm), ' ');
  if (fields.size() < 2) return std::nullopt;
  const auto total = numberOf(fields[0]);
  const auto resident = numberOf(fields[1]);
  if (!total || !resident) return std::nullopt;
  // The text gives total before resident, the struct holds them the other way round.
  return ProcessPages{*resident, *total};
}

std::optional<std::uint64_t> byteCountOf(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
        unit = std::uint64_t{1} << 30;
        break;
    }
    // A lone "K" leaves nothing and is refused below, as is a lower-case suffix, which stays in
    // the text and fails the digit test. "2K" gives 2 * 1024 = 2048.
    if (unit != 1) text.remove_suffix(1);
  }
  // from_chars would take a sign; digits only.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto v = numberOf(text);
  if (!v) return std::nullopt;
  const std::uint64_t bytes = memoryProduct(*v, unit);
  // kNoMemoryLimit marks an overflowed product, so the largest 64-bit number is refused too, even
  // when written out in full.
  if (bytes == kNoMemoryLimit) return std::nullopt;
  return bytes;
}

std::uint64_t memoryBudgetOf(const MemorySources& s) {
  std::uint64_t budget = kNoMemoryLimit;
  // Available memory comes on top of what the process holds, so resident is added: 100 resident
  // and 800 available give 100 + 700 = 800. The cgroup and user limits cover the whole process and
  // are taken without it.
  if (s.memAvailable) budget = std::min(budget, s.resident + lessMargin(*s.memAvailable));
  for (std::uint64_t limit : s.cgroupLimits) budget = std::min(budget, lessMargin(limit));
  if (s.addressSpaceLimit) {
    // Address space that is not resident (stacks, libraries) takes its share of the limit.
    const std::uint64_t reserved = s.addressSpace > s.resident ? s.addressSpace - s.resident : 0;
    const std::uint64_t limit = lessMargin(*s.addressSpaceLimit);
    // With a limit of 800, an address space of 150 and 50 resident, 700 - 100 = 600 remain. A
    // reserve at or above the limit gives 0, where the unsigned difference could wrap to a huge
    // budget.
    budget = std::min(budget, limit > reserved ? limit - reserved : 0);
  }
  if (s.userLimit) budget = std::min(budget, lessMargin(*s.userLimit));
  return budget;
}

}  // namespace core
