#include "cn/tuple_set_graph.h"

#include <algorithm>

namespace cn {

namespace {

// The bytes of a graph of n streams with `sets` nodes each: the nodes, the adjacency (every
// edge of the join graph listed from both ends, once per node of the far stream) and per stream
// two lists, with up to four neighbour streams.
std::uint64_t graphBytes(std::uint64_t n, std::uint64_t sets) {
  const std::uint64_t nodes = core::memoryProduct(n, sets);
  const std::uint64_t perStream = 2 * sizeof(std::vector<int>) + 4 * sizeof(int);
  return core::memoryProduct(nodes, sizeof(TupleSetNode) + 2 * sizeof(NodeId)) +
         core::memoryProduct(n, perStream);
}

}  // namespace

TupleSetGraph::TupleSetGraph(const core::JoinGraph& joins, int keywordCount)
    : keywordCount_(keywordCount),
      charge_(graphBytes(static_cast<std::uint64_t>(joins.streamCount()),
                         std::uint64_t{1} << keywordCount)) {
  const int n = joins.streamCount();
  const int sets = 1 << keywordCount;
  nodes_.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(sets));
  for (int s = 0; s < n; ++s) {
    for (int x = 0; x < sets; ++x) nodes_.push_back({s, static_cast<core::KeywordSet>(x)});
  }
  // Joinable streams of s in increasing order: its parent, then its children.
  adjacency_.resize(static_cast<std::size_t>(n));
  neighbourStreams_.resize(static_cast<std::size_t>(n));
  for (int s = 0; s < n; ++s) {
    std::vector<int>& neighbours = neighbourStreams_[s];
    if (joins.parentOf(s) >= 0) neighbours.push_back(joins.parentOf(s));
    for (int t : joins.childrenOf(s)) neighbours.push_back(t);
    for (int t : neighbours) {
      for (int y = 0; y < sets; ++y)
        adjacency_[s].push_back(nodeId(t, static_cast<core::KeywordSet>(y)));
    }
  }
}

void TupleSetGraph::detachFromNeighbours(NodeId id) {
  for (int t : neighbourStreams_[nodes_[id].stream]) {
    AdjacencyList& list = adjacency_[t];
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
  }
}

}  // namespace cn
