/*
 * Runs the built programs as child processes in scratch directories and turns their text output,
 * golden tables and in-memory enumerations into values that tests can compare. A setting travels
 * as one blank-separated string: it is split into words, then either parsed into run parameters or
 * passed on as a program's arguments. Bad settings and a failed directory creation throw, while
 * file reads report nothing and yield empty results.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cn/enumeration.h"
#include "core/join_graph.h"

namespace testing_support {

core::RunParameters params(const std::string& values) {
  std::vector<std::string> texts = words(values);
  std::vector<const char*> argv{"test"};
  // argv points into the strings of texts, so texts must stay alive and unchanged until parsing is
  // done. The leading "test" fills the program-name place.
  for (const auto& t : texts) argv.push_back(t.c_str());
  core::RunParameters p;
  std::string error;
  if (!core::parseArguments(static_cast<int>(argv.size()), argv.data(), &p, &error)) {
    throw std::runtime_error(error);
  }
  return p;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "streamkws-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in place, so the name is taken only after the call.
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<cn::CnRecord> candidateNetworks(const core::RunParameters& params) {
  std::vector<cn::CnRecord> records;
  core::JoinGraph joins(params.streamCount);
  cn::enumerateCandidateNetworks(
      joins, params.keywordCount, params.Tmax, [](int, int) {},
      [&records](const cn::CnBuilder& b) {
        cn::CnRecord r;
        // Slots are copied in index order with parent unchanged, so position i of the record is
        // slot i of the builder.
        for (int i = 0; i < b.length(); ++i) {
          const cn::TupleSetNode& n = b.graph().node(b.slot(i).node);
          r.push_back({n.stream, n.keywordSet, b.slot(i).parent});
        }
        records.push_back(r);
      });
  return records;
}

std::vector<bruteforce::Network> bruteNetworks(const std::vector<cn::CnRecord>& records) {
  std::vector<bruteforce::Network> out;
  for (const auto& r : records) {
    bruteforce::Network n;
    for (const auto& s : r) n.push_back({s.stream, s.keywordSet, s.parent});
    out.push_back(n);
  }
  return out;
}

void PrintTo(const Setting& s, std::ostream* os) {
  *os << '"' << s.values << "\" for " << s.ticks << " ticks";
}

std::vector<Setting> sparseFullRuns() {
  return {{"1 1 2 0.05 3 20 4 0 0 0 1", 18000}, {"1 1 3 0.05 2 30 5 0 0 0 1", 18000}};
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // "a,,b" gives three fields, "a," gives one and an empty text gives none.
  for (std::string field; std::getline(in, field, sep);) out.push_back(field);
  return out;
}

std::vector<std::string> countLines(const std::string& result) {
  std::vector<std::string> out;
  for (const std::string& line : split(result, '\n')) {
    // A line counts only if it is digits throughout: "12" is kept, "-1" and "t 12" are not.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

std::string nameOf(const std::string& text) {
  std::string out;
  // The cast matters because isalnum is undefined for negative char values. "1 0.5" becomes
  // "1_0_5".
  for (const char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

std::vector<std::vector<std::string>> dataRows(const std::string& name, std::size_t fields) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/" + name);
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    auto f = split(line, '\t');
    if (!line.starts_with("#") && f.size() == fields) out.push_back(std::move(f));
  }
  return out;
}

std::string programPath(const std::string& name) {
  return name == "liveplan" ? LIVEPLAN_PATH : FIXPLAN_PATH;
}

RunOutcome runIn(const std::string& dir, const std::string& program,
                 const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  // dir should be absolute: the child opens these paths after its chdir, the parent from its own
  // directory.
  const std::string err = dir + "/.stderr";
  const std::string out = dir + "/.stdout";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(e, 2);
    dup2(o, 1);
    std::vector<std::string> all = prefix;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, so it must be complete before this loop.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp fails. _exit keeps the child from flushing stdio buffers copied from
    // the parent or running its exit handlers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunOutcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(err), readFile(out)};
  // Both captures are removed once read, leaving only the program's own files in dir.
  std::filesystem::remove(err);
  std::filesystem::remove(out);
  return outcome;
}

}  // namespace testing_support
