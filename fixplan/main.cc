// fixplan: continuous keyword search over the candidate networks of cn.txt, evaluated by one
// fixed, shared and lazily activated plan of join chains.
#include <utility>

#include "core/program.h"
#include "core/tick_loop.h"
#include "fixplan/cn_file.h"
#include "fixplan/cn_generator.h"
#include "fixplan/static_plan.h"

int main(int argc, char** argv) {
  return core::runProgram("fixplan", [&](core::ProgramState& state) {
    const core::RunParameters params = core::parseOrReject(argc, argv);
    core::Core& c = state.makeCore(params);
    const std::string cnPath = c.path("cn.txt");
    cn::CnRecordList records;
    // A rejected cn.txt must leave the files of an earlier run as they are.
    if (!params.generateCn) {
      records = cn::readCnFile(cnPath, params, c.graph, cn::CnOrigin::kEarlierRun);
    }
    c.openOutputs();
    fixplan::StaticPlan plan(c);
    if (params.generateCn) {
      core::OutputFile cnFile(cnPath, false);
      cnFile.open();
      c.startClock();
      cn::generateCandidateNetworks(c, cnFile);
      cn::writeCnEnd(cnFile);
      cnFile.close();
      records = cn::readCnFile(cnPath, params, c.graph, cn::CnOrigin::kThisRun);
    }
    // The plan holds all the run needs of them: they go once the joins are made, before the
    // parent lists take their room.
    plan.buildPlan(std::move(records));
    c.writeLog();
    core::runSimulation(c, plan);
    if constexpr (core::kCounting) c.run().work.write(c.path("stats.txt"));
  });
}
