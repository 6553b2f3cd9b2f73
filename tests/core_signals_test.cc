// A run ended by SIGINT, SIGTERM or SIGHUP: it still ends by the signal, and every output file
// ends with a whole line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "core/core.h"
#include "core/program.h"
#include "tests/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::ScratchDir;

TEST(EndingSignals, CutEveryOutputFileBackToItsLastWholeLine) {
  const char* const kNames[] = {"result.txt", "log.txt", "cn.txt"};
  const core::RunParameters params = testing_support::params("0 1 2 0.5 2 100 3 0 0 0 1");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (int cut = 0; cut < 3; ++cut) {
      ScratchDir dir;
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        core::runProgram("test", [&](core::ProgramState& state) {
          state.core = std::make_unique<core::Core>(params, dir.path() + "/");
          core::Core& c = *state.core;
          c.openOutputs();
          core::OutputFile cnFile(c.path("cn.txt"), false);
          cnFile.open();
          core::OutputFile* files[] = {&c.resultFile, &c.logFile, &cnFile};
          for (core::OutputFile* f : files) {
            *f << "whole";
            f->endLine();
            f->flush();
          }
          // Half a line in the file, as a write cut short by the signal leaves it.
          *files[cut] << "12";
          files[cut]->flush();
          std::raise(signal);
        });
        _exit(0);  // not reached: the signal ends the child
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << strsignal(signal) << ", " << kNames[cut];
      EXPECT_EQ(WTERMSIG(status), signal) << kNames[cut];
      for (const char* f : kNames) {
        EXPECT_EQ(readFile(dir.file(f)), "whole\n")
            << strsignal(signal) << ", " << kNames[cut] << " cut, " << f;
      }
    }
  }
}

TEST(EndingSignals, IgnoredSignalStaysIgnored) {
  // nohup starts a run with SIGHUP ignored; it must go on through one.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGHUP, SIG_IGN);
    const int status = core::runProgram("test", [](core::ProgramState&) { std::raise(SIGHUP); });
    _exit(status == core::kExitOk ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
