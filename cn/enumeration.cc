#include "cn/enumeration.h"

#include "cn/tuple_set_graph.h"

namespace cn {

void enumerateCandidateNetworks(const core::JoinGraph& joins, int keywordCount, int Tmax,
                                const std::function<void(int, int)>& onRoot,
                                const std::function<void(const CnBuilder&)>& found) {
  TupleSetGraph graph(joins, keywordCount);
  CnBuilder builder(graph, Tmax);
  const int sets = 1 << keywordCount;
  for (int s = 0; s < joins.streamCount(); ++s) {
    for (int x = 1; x < sets; x += 2) {
      onRoot(s, x);
      const NodeId root = graph.nodeId(s, static_cast<core::KeywordSet>(x));
      builder.enumerateFrom(root, found);
      graph.detachFromNeighbours(root);
    }
  }
}

}  // namespace cn
