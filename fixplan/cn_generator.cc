#include "fixplan/cn_generator.h"

#include <string>

#include "fixplan/cn_builder.h"
#include "fixplan/cn_file.h"
#include "fixplan/tuple_set_graph.h"

namespace cn {

void generateCandidateNetworks(core::Core& core, core::OutputFile& out) {
  core.console.writeLine("generating CN...");
  TupleSetGraph graph(core.graph, core.params.keywordCount);
  CnBuilder builder(graph, core.params.Tmax);
  auto write = [&out](const CnBuilder& b) { writeCn(b, out); };
  const int sets = 1 << core.params.keywordCount;
  for (int s = 0; s < core.params.streamCount; ++s) {
    for (int x = 1; x < sets; x += 2) {
      core.console.writeLine("stream:" + std::to_string(s) + " keyword bitmap: " +
                             std::to_string(x));
      const NodeId root = graph.nodeId(s, static_cast<core::KeywordSet>(x));
      builder.enumerateFrom(root, write);
      graph.detachFromNeighbours(root);
    }
  }
}

}  // namespace cn
