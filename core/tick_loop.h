// The driver shared by both programs: ticks 1 to 18000, each first expiring the oldest tuple of
// every stream, then generating one new tuple per stream and handing it to its leaf.
//
// Plan is the program's operator plan: plan.leaf(s, keywords) returns the leaf operator of a
// tuple set, with expire() and process(fromLeft, result).
#pragma once

#include "core/core.h"

namespace core {

// The work of tick core.now. `arrival` is the tick's one-tuple result, reused for every stream.
template <class Plan>
void runTick(Core& core, Plan& plan, ResultBuffer& arrival) {
  const int n = core.params.streamCount;
  const int w = core.params.windowTicks;
  if (core.now > w) {
    for (int s = 0; s < n; ++s) {
      const Tuple* t = core.windows.oldestTuple(s);
      plan.leaf(s, t->keywords).expire();
      core.windows.advanceOldest(s);
    }
  }
  for (int s = 0; s < n; ++s) {
    Tuple* t = core.windows.nextSlot(s);
    generateTuple(core.random, core.now, core.params.domainSize, core.params.keywordCount,
                  core.params.keywordProbability, t);
    arrival.initFromTuple(t, w);
    plan.leaf(s, t->keywords).process(false, arrival.view());
  }
}

// Convenience for tests and tools: runs the next tick without any output of its own.
template <class Plan>
void stepTick(Core& core, Plan& plan, ResultBuffer& arrival) {
  ++core.now;
  runTick(core, plan, arrival);
}

// The whole run, from the clock start to the final log lines.
template <class Plan>
void runSimulation(Core& core, Plan& plan) {
  ResultBuffer arrival(1);
  core.startClock();
  for (core.now = 1; core.now <= kLastTick; ++core.now) {
    if (core.now % 100 == 0) core.console.write(".");
    if (!core.params.quiet) {
      core.resultFile << "now: " << unsigned{core.now};
      core.resultFile.endLine();
      core.resultFile.endLine();
    }
    runTick(core, plan, arrival);
    core.resultFile << static_cast<long long>(core.outputCounter);
    core.resultFile.endLine();
  }
  core.writeLog();
}

}  // namespace core
