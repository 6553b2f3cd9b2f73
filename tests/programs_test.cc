// Both programs as a user runs them: exit statuses, error lines and the files they leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <sstream>

#include "core/store_index.h"
#include "tests/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runIn;
using testing_support::ScratchDir;
using testing_support::words;
using testing_support::writeFile;

// The test parameter: `name` is what the program puts in front of its error lines, `path` the
// binary to run, which the usage line also repeats.
struct Program {
  const char* name;
  const char* path;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name for a failing
// parameter instead of the bytes of the struct.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

std::vector<Program> programs() { return {{"fixplan", FIXPLAN_PATH}, {"liveplan", LIVEPLAN_PATH}}; }

// Each TEST_P body runs once per program, on a new fixture object and so with its own `dir_`. Runs
// within one test share that directory, so a later run sees what an earlier one left.
class Programs : public ::testing::TestWithParam<Program> {
 protected:
  // Files an earlier run left, which a rejected invocation must not touch.
  void leaveEarlierRun() {
    for (const char* f : {"result.txt", "log.txt", "cn.txt"}) writeFile(dir_.file(f), "earlier\n");
  }
  void expectEarlierRunUntouched() {
    for (const char* f : {"result.txt", "log.txt", "cn.txt"}) {
      EXPECT_EQ(readFile(dir_.file(f)), "earlier\n") << f;
    }
  }
  // `prefix` is a wrapper command placed before the program, such as prlimit, env, timeout or sh.
  // The wrapper passes on the program's exit status, so the tests can check it as if there were no
  // wrapper.
  testing_support::RunOutcome run(const std::string& values,
                                  const std::vector<std::string>& prefix = {}) {
    return runIn(dir_.path(), GetParam().path, words(values), prefix);
  }
  std::string name() const { return GetParam().name; }

  ScratchDir dir_;
};

TEST_P(Programs, QuietRunWritesCountsAndLog) {
  const auto outcome = run("1 1 2 0.5 2 100 3 0 0 0 1");
  ASSERT_EQ(outcome.status, 0) << outcome.stderrText;
  EXPECT_EQ(outcome.stdoutText, "");
  const std::string result = readFile(dir_.file("result.txt"));
  // One line per tick. The leading newline in the next pattern makes 12262 the whole last line, so
  // that 112262 would not match.
  EXPECT_EQ(std::count(result.begin(), result.end(), '\n'), 18000);
  EXPECT_TRUE(result.ends_with("\n12262\n"));
  const std::string log = readFile(dir_.file("log.txt"));
  EXPECT_TRUE(log.ends_with("Output counter: 12262\n")) << log;
  // 180 dots for 18000 lines is one for every 100. Only the end is compared, because fixplan may
  // print enumeration messages before the dots.
  EXPECT_TRUE(outcome.stderrText.ends_with(std::string(180, '.')));
}

TEST_P(Programs, TooFewValuesPrintUsage) {
  leaveEarlierRun();
  // Ten values, the last one left out. A rejected invocation ends with status 2, while a run that
  // starts and then fails ends with 1.
  const auto outcome = run("1 1 2 0.5 2 100 3 0 0 0");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.stderrText, name() + ": usage: " + GetParam().path +
                                    " QUIET WINDOW_MINUTES KEYWORDS PROBABILITY STREAMS DOMAIN "
                                    "TMAX UNUSED UNUSED UNUSED GENERATE_CN (10 of 11 values "
                                    "given)\n");
  expectEarlierRunUntouched();
}

TEST_P(Programs, ValuesOutsideLimitsAreRejectedBeforeAnyFile) {
  struct Case {
    const char* values;
    const char* message;
  };
  // Each row spoils one value of the accepted "1 1 2 0.5 2 100 3 0 0 0 1". The second does not fit
  // an int, so its message quotes the text as typed beside the largest int it was read as.
  const Case cases[] = {
      {"1 0 2 0.5 2 100 3 0 0 0 1", "value 2 (window minutes) is 0; it must be from 1 to 792"},
      {"1 99999999999 2 0.5 2 100 3 0 0 0 1",
       "value 2 (window minutes) is \"99999999999\" (read as 2147483647); it must be from 1 to "
       "792"},
      {"1 1 9 0.5 2 100 3 0 0 0 1", "value 3 (keywords K) is 9; it must be from 0 to 8"},
      {"1 1 2 nan 2 100 3 0 0 0 1", "value 4 (probability p) is nan; it must be a number"},
      {"1 1 2 0.5 0 100 3 0 0 0 1", "value 5 (streams N) is 0; it must be at least 1"},
      {"1 1 2 0.5 2 100 0 0 0 0 1", "value 7 (Tmax) is 0; it must be at least 1"},
  };
  for (const Case& c : cases) {
    // Written afresh for each row, so that a file damaged in one case cannot fail the cases after
    // it.
    leaveEarlierRun();
    const auto outcome = run(c.values);
    EXPECT_EQ(outcome.status, 2) << c.values;
    EXPECT_EQ(outcome.stderrText, name() + ": " + c.message + "\n");
    expectEarlierRunUntouched();
  }
}

TEST_P(Programs, UncreatableResultFileIsARunFailure) {
  // A directory in the file's place makes opening it for writing fail even for root, which
  // removing write permission would not do.
  std::filesystem::create_directory(dir_.file("result.txt"));
  const auto outcome = run("1 1 2 0.5 2 100 3 0 0 0 1");
  EXPECT_EQ(outcome.status, 1);
  // The whole of standard error is compared: the failure comes before a progress dot or an
  // enumeration message is printed.
  EXPECT_EQ(outcome.stderrText, name() + ": cannot create result.txt: Is a directory\n");
}

TEST_P(Programs, FullDiskIsARunFailure) {
  // /dev/full opens normally and then fails each write with ENOSPC, so this reaches the write path
  // and not the create path of the test above. The message therefore only has to come last.
  ASSERT_EQ(symlink("/dev/full", dir_.file("result.txt").c_str()), 0);
  const auto outcome = run("1 1 2 0.5 2 100 3 0 0 0 1");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(
      outcome.stderrText.ends_with(name() + ": cannot write result.txt: No space left on device\n"))
      << outcome.stderrText;
}

TEST_P(Programs, FailedWriteCutsTheFileBackToItsLastWholeLine) {
  const std::string values = "1 1 2 0.5 2 100 3 0 0 0 1";
  // A run without the limit gives the reference text that the cut file must be a prefix of.
  ASSERT_EQ(run(values).status, 0);
  const std::string full = readFile(dir_.file("result.txt"));
  // Past the size limit a write is cut short, as on a disk that fills up.
  const std::size_t limit = 1000;
  // With a newline as the last byte allowed, the cut would already fall between lines and the test
  // could not tell whether the file was trimmed.
  ASSERT_NE(full[limit - 1], '\n') << "the limit must fall inside a line";
  // A write at the limit also raises SIGXFSZ, whose default action kills the process. Status 1
  // with an error line shows that the program outlives the signal and sees EFBIG.
  const auto outcome = run(values, {"prlimit", "--fsize=" + std::to_string(limit)});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.stderrText.ends_with(name() + ": cannot write result.txt: File too large\n"))
      << outcome.stderrText;
  // The search starts at the last byte that fits and goes back to a newline, which is kept. With a
  // newline at index 996, the expected file is the first 997 bytes.
  EXPECT_EQ(readFile(dir_.file("result.txt")), full.substr(0, full.rfind('\n', limit - 1) + 1));
}

// Makes `path` a FIFO, a socket or a link to a device, as `kind` says.
void makeSpecial(const std::string& kind, const std::string& path) {
  // The ASSERT macros return only from this helper. After a failure here the test is marked as
  // failed, but its caller carries on.
  if (kind == "FIFO") {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (kind == "socket") {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for a terminating zero: `copy` adds none, and the one there
    // comes from the zero-initialised address.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Closing the descriptor does not remove the name, so a socket that nobody listens on stays in
    // the directory.
    close(s);
  } else {
    // Any other `kind` is itself the link's target, such as "/dev/null" or "/".
    ASSERT_EQ(symlink(kind.c_str(), path.c_str()), 0);
  }
}

TEST_P(Programs, OutputThatIsAFifoOrASocketIsARunFailure) {
  struct Case {
    const char* file;
    const char* kind;
    bool reader;  // a FIFO someone reads: opening it would not fail by itself
  };
  const Case cases[] = {{"result.txt", "FIFO", false},   {"result.txt", "FIFO", true},
                        {"log.txt", "FIFO", false},      {"log.txt", "FIFO", true},
                        {"result.txt", "socket", false}, {"log.txt", "socket", false}};
  for (const Case& c : cases) {
    const std::string path = dir_.file(c.file);
    // Clears what an earlier case's run may have left under this name; mkfifo, bind and symlink
    // all fail if it exists.
    std::filesystem::remove(path);
    makeSpecial(c.kind, path);
    // With O_NONBLOCK a read-only open of a FIFO returns at once, without waiting for a writer.
    // The descriptor stays open during the run, so that the program's own open would find a
    // reader.
    const int reader = c.reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    // Opening a FIFO without a reader for writing can block for good. timeout turns such a hang
    // into status 124, which the check for 1 reports.
    const auto outcome = run("1 1 2 0.5 2 100 3 0 0 0 1", {"timeout", "20"});
    if (reader >= 0) close(reader);
    EXPECT_EQ(outcome.status, 1) << c.file << " " << c.kind;
    EXPECT_EQ(outcome.stderrText, name() + ": cannot create " + c.file + ": Is a " + c.kind + "\n");
    std::filesystem::remove(path);
  }
  // A character device stays writable.
  const std::string values = "1 1 2 0.5 2 100 3 0 0 0 1";
  for (const char* f : {"result.txt", "log.txt"}) {
    std::filesystem::remove(dir_.file(f));
    // The type of the link's target decides, not the link: the same symlink that is accepted here
    // would be refused if it led to a FIFO.
    makeSpecial("/dev/null", dir_.file(f));
    EXPECT_EQ(run(values, {"timeout", "60"}).status, 0) << f;
    std::filesystem::remove(dir_.file(f));
  }
}

// log.txt with the CPU times left out, which differ from run to run.
std::string withoutTimes(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // A line such as "CPU time: 1.25" becomes "CPU time: ...", so a missing or extra time line
    // still shows up as a difference.
    out += (line.starts_with("CPU time: ") ? "CPU time: ..." : line) + "\n";
  }
  return out;
}

TEST_P(Programs, ClosedStandardDescriptorsAreNotTakenByFiles) {
  const std::string values = "1 1 2 0.5 2 100 3 0 0 0 1";
  ASSERT_EQ(run(values).status, 0);
  const std::string result = readFile(dir_.file("result.txt"));
  const std::string log = readFile(dir_.file("log.txt"));
  // A new descriptor takes the lowest free number. With 2 closed, result.txt could become
  // descriptor 2 and the progress dots would land in it, hence the comparison of both files with
  // those of a normal run.
  for (const char* closing : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
    // The program's path and values follow the script as `$0` and `$@`. The quotes keep each value
    // one word, and exec puts the program in the shell's place with the redirection in force.
    const auto outcome = run(values, {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + closing});
    EXPECT_EQ(outcome.status, 0) << closing;
    EXPECT_EQ(readFile(dir_.file("result.txt")), result) << closing;
    EXPECT_EQ(withoutTimes(readFile(dir_.file("log.txt"))), withoutTimes(log)) << closing;
  }
}

TEST_P(Programs, ConsoleThatWentAwayDoesNotStopTheRun) {
  const std::string values = "1 1 2 0.5 2 100 3 0 0 0 1";
  ASSERT_EQ(run(values).status, 0);
  const std::string result = readFile(dir_.file("result.txt"));
  const std::string log = readFile(dir_.file("log.txt"));
  // Standard error is a pipe whose reader has gone: every console write fails.
  int console[2];
  ASSERT_EQ(pipe(console), 0);
  // The read end must be closed before the run starts. The write end stays open until afterwards,
  // because the shell inherits it and refers to it by number.
  close(console[0]);
  const auto outcome =
      run(values, {"sh", "-c", "exec \"$0\" \"$@\" 2>&" + std::to_string(console[1])});
  close(console[1]);
  // Writing to such a pipe raises SIGPIPE, which kills a process by default, so status 0 shows
  // that the signal is dealt with as well as the error.
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(readFile(dir_.file("result.txt")), result);
  EXPECT_EQ(withoutTimes(readFile(dir_.file("log.txt"))), withoutTimes(log));
}

TEST_P(Programs, MemoryExhaustionStopsWithTheTick) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits and the sanitizers' shadow memory do not mix";
#endif
  // Every column is 1, so every pair joins and the stores grow without bound.
  const auto outcome = run("1 792 2 0.5 2 2 3 0 0 0 1", {"prlimit", "--as=120000000"});
  EXPECT_EQ(outcome.status, 1);
  const std::string result = readFile(dir_.file("result.txt"));
  const long lines = std::count(result.begin(), result.end(), '\n');
  // The bounds show that the run got going and was stopped midway, not refused at start-up or
  // finished.
  ASSERT_GT(lines, 10);
  ASSERT_LT(lines, 18000);
  std::string expected = name();
  // A finished tick leaves one line, so the tick that failed is one more than the lines: after 500
  // lines the message names tick 501.
  expected += ": out of memory at tick " + std::to_string(lines + 1) + "\n";
  EXPECT_TRUE(outcome.stderrText.ends_with(expected)) << outcome.stderrText;
  // The newline straight after a dot shows that the row of dots is ended before the message
  // begins.
  EXPECT_NE(outcome.stderrText.find(".\n" + expected), std::string::npos) << "starts a fresh line";
}

TEST_P(Programs, MemoryLimitStopsTheRunWithTheTick) {
  // Every column is 1, so every pair joins and the stores grow without bound; the last line is
  // the count of the tick before. Quiet: the stores hold no complete results, only the prefixes
  // they extend, and before those fill the budget a printed output would reach gigabytes.
  const auto outcome = run("1 792 2 0.5 2 2 3 0 0 0 1", {"env", "STREAMKWS_MEMORY_LIMIT=16M"});
  EXPECT_EQ(outcome.status, 1);
  const std::string result = readFile(dir_.file("result.txt"));
  ASSERT_TRUE(result.ends_with("\n"));
  // Starts before the final newline to find the one that precedes the last line. In "7\n12\n" the
  // search from index 3 finds index 1, which leaves "12\n".
  const std::string lastLine = result.substr(result.rfind('\n', result.size() - 2) + 1);
  const long tick = std::count(result.begin(), result.end(), '\n') + 1;
  // The range stops short of the closing newline. Digits alone show that no half-written line was
  // left behind.
  EXPECT_TRUE(std::all_of(lastLine.begin(), lastLine.end() - 1, ::isdigit)) << lastLine;
  ASSERT_GT(tick, 10);
  ASSERT_LT(tick, 18000);
  const std::string expected = name() + ": out of memory at tick " + std::to_string(tick) + "\n";
  EXPECT_TRUE(outcome.stderrText.ends_with(expected)) << outcome.stderrText.substr(0, 200);
}

TEST_P(Programs, StartUpBeyondTheBudgetStopsAtOnce) {
  // N = 2147483647 would take tens of gigabytes for the join graph and the windows alone.
  const std::string values = "1 1 2 0.5 2147483647 100 3 0 0 0 1";
  leaveEarlierRun();
  auto outcome = run(values, {"env", "STREAMKWS_MEMORY_LIMIT=64M"});
  EXPECT_EQ(outcome.status, 1);
  const std::string prefix = name() + ": out of memory during start-up: needs ";
  ASSERT_TRUE(outcome.stderrText.starts_with(prefix)) << outcome.stderrText;
  // stol stops at the blank before "MiB", which leaves the number of MiB needed.
  const long needed = std::stol(outcome.stderrText.substr(prefix.size()));
  EXPECT_GT(needed, 20000);
  // Of the 64 MiB limit, 56 are offered: 8 MiB are held back from the budget.
  EXPECT_TRUE(outcome.stderrText.ends_with(" MiB, 56 MiB available\n")) << outcome.stderrText;
  // Together with the checks of both ends, a single newline shows that this message is all that
  // was printed.
  EXPECT_EQ(std::count(outcome.stderrText.begin(), outcome.stderrText.end(), '\n'), 1);
  for (const char* f : {"log.txt", "cn.txt"}) EXPECT_EQ(readFile(dir_.file(f)), "earlier\n") << f;
#if !defined(__SANITIZE_ADDRESS__)
  // Without the variable the system's limits make the budget; an address-space limit keeps a
  // regression from taking the machine's memory.
  outcome = run(values, {"prlimit", "--as=4000000000"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.stderrText.starts_with(prefix)) << outcome.stderrText;
#endif
}

// Measures from outside what the limit promises: whether a run completes or gives up, the kernel's
// figure for its peak resident memory must not exceed the limit.
TEST(MemoryLimit, PeakResidentMemoryStaysWithinIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory is not the program's";
#endif
  struct Case {
    const char* program;
    const char* limit;
    long kib;
  };
  std::vector<Case> cases;
  for (const char* program : {FIXPLAN_PATH, LIVEPLAN_PATH}) {
    // Only the first entry names std::pair, because the list's element type is deduced from it.
    // `kib` is the same limit in the unit that time reports: 8 * 1024 = 8192.
    for (const auto& [limit, kib] :
         {std::pair{"8M", 8192L}, {"20M", 20480L}, {"24M", 24576L}, {"64M", 65536L}}) {
      cases.push_back({program, limit, kib});
    }
  }
  // Side by side: the runs that fit take seconds each.
  std::vector<std::future<testing_support::RunOutcome>> runs;
  // Each run needs its own directory, as all of them write files of the same names.
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<ScratchDir>());
    // launch::async forces a thread; the default policy might put the work off until get() and run
    // the cases one by one. The lambda keeps a reference into `cases`, which must therefore not
    // grow any more, but its own copy of the directory's path.
    runs.push_back(std::async(std::launch::async, [&c, dir = dirs.back()->path()] {
      return runIn(dir, c.program, words("1 2 4 0.25 3 20 5 0 0 0 1"),
                   {"/usr/bin/time", "-f", "peak %M", "env",
                    std::string("STREAMKWS_MEMORY_LIMIT=") + c.limit});
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto outcome = runs[i].get();
    const std::string& err = outcome.stderrText;
    const std::string at = std::string(c.program) + " at " + c.limit;
    // Either ending is accepted, since whether a limit is enough is not the point here. A failure
    // must still be the program's own report, not a kill or a crash.
    if (outcome.status != 0) {
      EXPECT_EQ(outcome.status, 1) << at;
      EXPECT_NE(err.find(": out of memory "), std::string::npos) << at << ": " << err;
    }
    // time writes its line after the program has ended, so the last match is the right one. The
    // number starts 5 characters on, after "peak ".
    const std::size_t peak = err.rfind("peak ");
    ASSERT_NE(peak, std::string::npos) << at << ": " << err;
    EXPECT_LE(std::stol(err.substr(peak + 5)), c.kib) << at;
  }
}

TEST(FixplanStartUp, EveryMemoryFailureSaysWhatItNeeds) {
  ScratchDir dir;
  const std::string prefix = "fixplan: out of memory during start-up: needs ";
  // The enumeration's stack grows with Tmax: 2 TiB for the largest.
  for (const char* tmax : {"100000000", "2147483647"}) {
    const auto outcome =
        runIn(dir.path(), FIXPLAN_PATH, words(std::string("1 1 2 0.3 3 10 ") + tmax + " 0 0 0 1"),
              {"env", "STREAMKWS_MEMORY_LIMIT=64M"});
    EXPECT_EQ(outcome.status, 1) << tmax;
    const std::size_t at = outcome.stderrText.find(prefix);
    ASSERT_NE(at, std::string::npos) << outcome.stderrText;
    // 2 TiB for a Tmax of 2147483647 is about 1 KiB per unit, so 100000000 needs about 97656 MiB,
    // a little above this bound.
    EXPECT_GT(std::stol(outcome.stderrText.substr(at + prefix.size())), 90000) << tmax;
    EXPECT_TRUE(outcome.stderrText.ends_with(" MiB, 56 MiB available\n")) << outcome.stderrText;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // Under an address-space limit every allocation that did not fit was first refused by the
  // budget: the records while cn.txt is read, the joins, the enumeration's stack.
  struct Case {
    const char* values;
    std::vector<int> mib;
  };
  // Tmax = 3000 takes a stack of 4 MiB, and then an enumeration of minutes.
  const Case cases[] = {{"1 2 4 0.25 3 20 5 0 0 0 1", {6, 9, 12, 15, 18, 21, 24}},
                        {"1 1 2 0 2 10 3000 0 0 0 1", {7, 8}}};
  for (const Case& c : cases) {
    for (const int mib : c.mib) {
      const char* values = c.values;
      // The shift turns MiB into bytes: 24 << 20 is 25165824. The limit is inherited by timeout
      // and then by fixplan.
      const auto outcome = runIn(dir.path(), FIXPLAN_PATH, words(values),
                                 {"prlimit", "--as=" + std::to_string(mib << 20), "timeout", "20"});
      // A limit that turns out to be enough is no failure. Otherwise status 1 is required, which
      // also rules out a timeout (124) or death by a signal.
      if (outcome.status == 0) continue;
      EXPECT_EQ(outcome.status, 1) << values << " at " << mib << " MiB";
      const bool said =
          outcome.stderrText.find(prefix) != std::string::npos ||
          outcome.stderrText.find("fixplan: out of memory at tick ") != std::string::npos;
      EXPECT_TRUE(said) << values << " at " << mib << " MiB: " << outcome.stderrText;
    }
  }
#endif
}

TEST_P(Programs, StartUpMemoryDoesNotGrowWithTmax) {
  // One stream: every network is a single tuple set, whatever Tmax allows.
  const auto small = run("0 1 2 0.5 1 10 1 0 0 0 1");
  ASSERT_EQ(small.status, 0) << small.stderrText;
  // Read before the second run, which overwrites the file.
  const std::string expected = readFile(dir_.file("result.txt"));
  // At the roughly 1 KiB per unit of Tmax seen in the test above, this Tmax would need far more
  // than 32 MiB, so success shows that no memory was set aside in proportion to it.
  const auto large = run("0 1 2 0.5 1 10 100000000 0 0 0 1", {"env", "STREAMKWS_MEMORY_LIMIT=32M"});
  ASSERT_EQ(large.status, 0) << large.stderrText;
  EXPECT_EQ(readFile(dir_.file("result.txt")), expected);
}

TEST_P(Programs, UnreadableEnvironmentIsRejected) {
  // Both texts begin with the quote that closes the value, as in: STREAMKWS_STORES is "Auto"; it
  // must be auto or scan. The table's `why` members are references to these strings, which outlive
  // it.
  const std::string limit = "\"; it must be a number of bytes, with an optional K, M or G suffix\n";
  const std::string mode = "\"; it must be auto or scan\n";
  const struct {
    const char* variable;
    const char* value;
    const std::string& why;
  } cases[] = {
      {"STREAMKWS_MEMORY_LIMIT", "", limit},
      {"STREAMKWS_MEMORY_LIMIT", "12X", limit},
      {"STREAMKWS_MEMORY_LIMIT", "-5", limit},
      {"STREAMKWS_MEMORY_LIMIT", "1.5G", limit},
      {"STREAMKWS_MEMORY_LIMIT", "64 M", limit},
      {"STREAMKWS_MEMORY_LIMIT", "99999999999999999999", limit},
      {"STREAMKWS_STORES", "", mode},
      {"STREAMKWS_STORES", "Auto", mode},
      {"STREAMKWS_STORES", "indexed", mode},
      {"STREAMKWS_STORES", "scan ", mode},
  };
  for (const auto& c : cases) {
    leaveEarlierRun();
    const std::string setting = std::string(c.variable) + "=" + c.value;
    // The setting is a single argument to env, so the blanks in "64 M" and "scan " reach the
    // program. An empty value counts as set and is rejected, not taken as the default.
    const auto outcome = run("1 1 2 0.5 2 100 3 0 0 0 1", {"env", setting});
    EXPECT_EQ(outcome.status, 2) << setting;
    EXPECT_EQ(outcome.stderrText, name() + ": " + c.variable + " is \"" + c.value + c.why);
    expectEarlierRunUntouched();
  }
}

// The last argument turns the parameter into the test's suffix, as in "/fixplan". GoogleTest
// allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(BothPrograms, Programs, ::testing::ValuesIn(programs()),
                         [](const auto& info) { return std::string(info.param.name); });

// fixplan reads cn.txt when it is not to generate it.
class FixplanCnFile : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(FixplanCnFile, BadFileIsRejectedBeforeAnyOutput) {
  struct Case {
    const char* cn;  // null: no cn.txt at all
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "fixplan: cn.txt: cannot read: No such file or directory"},
      {"3\n0 1 -1\n1 0 0\n",
       "fixplan: cn.txt line 4: file ends before the end of a record (no closing -1)"},
      {"1\n0 3 -1\n-1\nx\n", "fixplan: cn.txt line 4: text after the closing -1"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_.file("cn.txt"));
    if (c.cn) writeFile(dir_.file("cn.txt"), c.cn);
    writeFile(dir_.file("result.txt"), "earlier\n");
    writeFile(dir_.file("log.txt"), "earlier\n");
    // The final 0 is GENERATE_CN, which makes fixplan read cn.txt instead of writing it.
    const auto outcome = runIn(dir_.path(), FIXPLAN_PATH, words("1 1 2 0.5 2 100 3 0 0 0 0"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.stderrText, std::string(c.message) + "\n");
    EXPECT_EQ(readFile(dir_.file("result.txt")), "earlier\n");
    EXPECT_EQ(readFile(dir_.file("log.txt")), "earlier\n");
  }
}

TEST_F(FixplanCnFile, FileThatIsNotARegularFileIsRejectedWithoutReading) {
  struct Case {
    const char* kind;  // a device to link to, "FIFO" (no writer) or "socket"
    const char* message;
  };
  const Case cases[] = {
      {"/dev/zero", "cn.txt: not a regular file (a character device)"},
      {"/dev/urandom", "cn.txt: not a regular file (a character device)"},
      {"/dev/null", "cn.txt: not a regular file (a character device)"},
      {"FIFO", "cn.txt: not a regular file (a FIFO)"},
      {"socket", "cn.txt: not a regular file (a socket)"},
      {"/", "cn.txt: not a regular file (a directory)"},
  };
  for (const Case& c : cases) {
    makeSpecial(c.kind, dir_.file("cn.txt"));
    writeFile(dir_.file("result.txt"), "earlier\n");
    // The devices never end and a FIFO without a writer blocks its reader, so a program that tried
    // to read would run into the timeout or the memory limit instead of ending with status 2.
    const auto outcome = runIn(dir_.path(), FIXPLAN_PATH, words("1 1 2 0.3 3 10 4 0 0 0 0"),
                               {"timeout", "20", "env", "STREAMKWS_MEMORY_LIMIT=64M"});
    EXPECT_EQ(outcome.status, 2) << c.kind;
    EXPECT_EQ(outcome.stderrText, "fixplan: " + std::string(c.message) + "\n");
    EXPECT_EQ(readFile(dir_.file("result.txt")), "earlier\n") << c.kind;
    // Removes the link and not its target, which matters for "/", and frees the name for the next
    // case.
    std::filesystem::remove(dir_.file("cn.txt"));
  }
}

TEST_F(FixplanCnFile, ForeignByteIsRefusedBeforeTheRestIsRead) {
  // A gigabyte of NUL bytes, which takes no disk: charged or read whole, it would not fit the
  // limit.
  const std::string path = dir_.file("cn.txt");
  writeFile(path, "1\n0 3 -1\n");
  ASSERT_EQ(truncate(path.c_str(), off_t{1} << 30), 0);
  const auto outcome = runIn(dir_.path(), FIXPLAN_PATH, words("1 1 2 0.5 2 100 3 0 0 0 0"),
                             {"timeout", "20", "env", "STREAMKWS_MEMORY_LIMIT=16M"});
  EXPECT_EQ(outcome.status, 2);
  std::string nuls;
  // The message quotes 32 bytes of the bad word, each written as the four characters \x00, and not
  // the whole gigabyte.
  for (int i = 0; i < 32; ++i) nuls += "\\x00";
  EXPECT_EQ(outcome.stderrText, "fixplan: cn.txt line 3: \"" + nuls + "\" is not an integer\n");
}

TEST_F(FixplanCnFile, FileOfAnotherSettingIsRejected) {
  // Writes a valid cn.txt for three streams. The second run asks for four, so the file is well
  // formed and only comparing it with the enumeration can expose it.
  ASSERT_EQ(runIn(dir_.path(), FIXPLAN_PATH, words("1 1 2 0.5 3 10 3 0 0 0 1")).status, 0);
  const std::string result = readFile(dir_.file("result.txt"));
  const std::string log = readFile(dir_.file("log.txt"));
  const auto outcome = runIn(dir_.path(), FIXPLAN_PATH, words("1 1 2 0.5 4 10 3 0 0 0 0"));
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.stderrText,
            "fixplan: cn.txt line 15: record 5 differs from the enumeration for N = 4, K = 2: its "
            "length should be 3\n");
  // Still the first run's output: the mismatch is found before result.txt or log.txt is opened for
  // writing.
  EXPECT_EQ(readFile(dir_.file("result.txt")), result);
  EXPECT_EQ(readFile(dir_.file("log.txt")), log);
}

TEST_F(FixplanCnFile, HugeDeclaredLengthIsMalformedNotAMemoryFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits and the sanitizers' shadow memory do not mix";
#endif
  writeFile(dir_.file("cn.txt"), "2000000000\n0 1 -1\n-1\n");
  // Tmax is the largest int, so the declared length of 2000000000 is not too long in itself.
  // Reserving room for it up front would exceed the address-space limit and end as a memory
  // failure with status 1.
  const auto outcome = runIn(dir_.path(), FIXPLAN_PATH, words("1 1 2 0.5 2 100 2147483647 0 0 0 0"),
                             {"prlimit", "--as=500000000"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.stderrText,
            "fixplan: cn.txt line 4: file ends before the end of a record (no closing -1)\n");
}

TEST_F(FixplanCnFile, CutShortFileKeepsItsWholeLines) {
  // cn.txt goes out in large blocks: the write that fails ends inside a block. (p = 0: the
  // run itself is over at once.)
  const std::string values = "1 1 3 0 13 100 5 0 0 0 1";
  ASSERT_EQ(runIn(dir_.path(), FIXPLAN_PATH, words(values)).status, 0);
  const std::string full = readFile(dir_.file("cn.txt"));
  const std::size_t limit = 100000;
  // A smaller file would never reach the limit and the second run would succeed. The check also
  // keeps the index in the next line in range.
  ASSERT_GT(full.size(), limit);
  ASSERT_NE(full[limit - 1], '\n') << "the limit must fall inside a line";
  const auto outcome = runIn(dir_.path(), FIXPLAN_PATH, words(values),
                             {"prlimit", "--fsize=" + std::to_string(limit)});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.stderrText.ends_with("fixplan: cannot write cn.txt: File too large\n"))
      << outcome.stderrText;
  // The same rule as for result.txt: everything up to and including the last newline within the
  // first 100000 bytes.
  EXPECT_EQ(readFile(dir_.file("cn.txt")), full.substr(0, full.rfind('\n', limit - 1) + 1));
}

TEST_F(FixplanCnFile, ReusesAFileWrittenEarlier) {
  ASSERT_EQ(runIn(dir_.path(), FIXPLAN_PATH, words("1 1 2 0.5 2 100 3 0 0 0 1")).status, 0);
  const std::string cn = readFile(dir_.file("cn.txt"));
  const std::string result = readFile(dir_.file("result.txt"));
  // The three UNUSED values are changed to 1 as well; the results must still be the same.
  const auto outcome = runIn(dir_.path(), FIXPLAN_PATH, words("1 1 2 0.5 2 100 3 1 1 1 0"));
  ASSERT_EQ(outcome.status, 0);
  // Compared whole, unlike in the quiet run above, which generates the file and allows text before
  // the dots.
  EXPECT_EQ(outcome.stderrText, std::string(180, '.')) << "no enumeration messages";
  EXPECT_EQ(readFile(dir_.file("cn.txt")), cn);
  EXPECT_EQ(readFile(dir_.file("result.txt")), result);
  const std::string log = readFile(dir_.file("log.txt"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
  // The newline in front ties the match to the start of a line, and a time must follow at once.
  // This is the counter while still at 0, not the final one that closes the log.
  EXPECT_NE(log.find("\nOutput counter: 0\nCPU time: "), std::string::npos) << log;
}

}  // namespace
