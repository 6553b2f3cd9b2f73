/*
 * Runs the enumeration for the run's K and Tmax and writes each network to the file as it is
 * found, so no list of them builds up here.
 */
#include "fixplan/cn_generator.h"

#include <string>

#include "cn/enumeration.h"
#include "fixplan/cn_file.h"

namespace cn {

void generateCandidateNetworks(core::Core& core, core::OutputFile& out) {
  core.console.writeLine("generating CN...");
  enumerateCandidateNetworks(
      core.graph, core.params.keywordCount, core.params.Tmax,
      [&core](int s, int x) {
        core.console.writeLine("stream:" + std::to_string(s) +
                               " keyword bitmap: " + std::to_string(x));
      },
      [&out](const CnBuilder& b) { writeCn(b, out); });
}

}  // namespace cn
