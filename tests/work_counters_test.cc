// The work counters agree with what the runs themselves report (counting build only).
#include "core/work_counters.h"

#include <gtest/gtest.h>

#include "core/tick_loop.h"
#include "fixplan/static_plan.h"
#include "liveplan/live_plan.h"
#include "tests/test_support.h"

namespace {

TEST(WorkCounters, FixplanCountsMatchItsRun) {
  if (!core::kCounting) GTEST_SKIP() << "built without STREAMKWS_WORK_COUNTERS";
  const core::RunParameters p = testing_support::params("1 1 3 0.3 3 10 4 0 0 0 1");
  core::work().reset();
  {
    core::Core c(p);
    fixplan::StaticPlan plan(c);
    plan.buildPlan(testing_support::candidateNetworks(p));
    core::ResultBuffer arrival(p.Tmax);
    for (int t = 0; t < 300; ++t) core::stepTick(c, plan, arrival);
    const core::WorkCounters& w = core::work();
    EXPECT_EQ(w.completeResults, static_cast<std::uint64_t>(c.outputCounter));
    EXPECT_GT(w.completeResults, 0u);
    EXPECT_EQ(w.joinsCreated, plan.joins().size());
    EXPECT_EQ(w.joinsReleased, 0u);
    EXPECT_GE(w.probeSteps, w.storedAppended - 300u * 3u) << "every join result is probed";
    EXPECT_GT(w.purgeSteps, 0u);
    EXPECT_GE(w.peakStored, 1u);
    EXPECT_LE(w.peakStoredBytes, w.peakStored * (8u * 4u + 16u));
  }
  EXPECT_EQ(core::work().liveStored, 0) << "every stored result was accounted for";
}

TEST(WorkCounters, LiveplanJoinsCreatedLessReleasedAreLive) {
  if (!core::kCounting) GTEST_SKIP() << "built without STREAMKWS_WORK_COUNTERS";
  const core::RunParameters p = testing_support::params("1 1 3 0.3 3 10 4 0 0 0 1");
  core::work().reset();
  {
    core::Core c(p);
    liveplan::LivePlan plan(c);
    core::ResultBuffer arrival(p.Tmax);
    for (int t = 0; t < 300; ++t) core::stepTick(c, plan, arrival);
    const core::WorkCounters& w = core::work();
    EXPECT_EQ(w.completeResults, static_cast<std::uint64_t>(c.outputCounter));
    EXPECT_GT(w.joinsReleased, 0u) << "a one-minute window releases joins";
    EXPECT_EQ(w.joinsCreated - w.joinsReleased, plan.liveJoins());
    EXPECT_GE(w.peakLiveJoins, plan.liveJoins());
    EXPECT_LE(w.peakStoredBytes, w.peakStored * (8u * 4u + 16u));
  }
  EXPECT_EQ(core::work().liveStored, 0);
  EXPECT_EQ(core::work().liveStoredBytes, 0);
}

TEST(WorkCounters, StatsFileHasFixedOrder) {
  core::WorkCounters w;
  w.probeSteps = 1;
  w.peakStoredBytes = 10;
  EXPECT_EQ(w.report(),
            "probe steps: 1\npurge steps: 0\nparent calls: 0\nstored results appended: 0\n"
            "complete results: 0\njoins created: 0\njoins released: 0\npeak live joins: 0\n"
            "peak stored results: 0\npeak stored bytes: 10\n");
}

}  // namespace
