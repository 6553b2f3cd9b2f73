// The test binary's main: every test runs for a run of its own, so that what a test charges,
// stores or counts outside a Core's run (which then takes over) neither reaches nor sees another
// test's.
#include <gtest/gtest.h>

#include <optional>

#include "core/run_context.h"

namespace {

class RunPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    run_.emplace();
    scope_.emplace(*run_);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    scope_.reset();
    run_.reset();
  }

  std::optional<core::RunContext> run_;
  std::optional<core::RunScope> scope_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RunPerTest);
  return RUN_ALL_TESTS();
}
