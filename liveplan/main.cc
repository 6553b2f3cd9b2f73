// liveplan: continuous keyword search whose plan follows the data: the joins of the candidate
// networks are made as tuple sets fill and dropped as they empty.
#include "core/program.h"
#include "core/tick_loop.h"
#include "liveplan/live_plan.h"

int main(int argc, char** argv) {
  return core::runProgram("liveplan", [&](core::ProgramState& state) {
    const core::RunParameters params = core::parseOrReject(argc, argv);
    core::Core& c = state.makeCore(params);
    c.openOutputs();
    liveplan::LivePlan plan(c);
    core::runSimulation(c, plan);
    if constexpr (core::kCounting) c.run().work.write(c.path("stats.txt"));
  });
}
