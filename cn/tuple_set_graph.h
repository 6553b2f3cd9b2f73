// The tuple-set graph: one node per (stream, keyword set), with an edge to every node of every
// stream the join graph marks as joinable. Candidate networks are trees grown along its edges.
#pragma once

#include <vector>

#include "core/join_graph.h"
#include "core/memory_budget.h"
#include "core/tuple.h"

namespace cn {

// Node ids, in node order: by stream, then by keyword-set value.
using NodeId = int;

// Neighbour node ids in node order. Every node of a stream has the same neighbours, and
// removals always hit all nodes of a stream alike, so one list per stream serves them all.
using AdjacencyList = std::vector<NodeId>;

// One tuple set: the tuples of `stream` whose keyword set is exactly `keywordSet`.
struct TupleSetNode {
  int stream;
  core::KeywordSet keywordSet;
  bool hasKeyword(int i) const { return core::containsKeyword(keywordSet, i); }
};

class TupleSetGraph {
 public:
  // buildTupleSetGraph: every node, and the adjacency of every stream from the join graph.
  TupleSetGraph(const core::JoinGraph& joins, int keywordCount);

  int keywordCount() const { return keywordCount_; }
  int nodeCount() const { return static_cast<int>(nodes_.size()); }
  NodeId nodeId(int stream, core::KeywordSet x) const {
    return static_cast<NodeId>(core::tupleSetIndex(stream, x, keywordCount_));
  }
  const TupleSetNode& node(NodeId id) const { return nodes_[id]; }
  const AdjacencyList& adjacency(NodeId id) const { return adjacency_[nodes_[id].stream]; }

  // Takes id out of the adjacency of every neighbour, so no later enumeration reaches it. Its
  // own list stays as it is.
  void detachFromNeighbours(NodeId id);

 private:
  int keywordCount_;
  core::MemoryCharge charge_;  // for the nodes and lists below
  std::vector<TupleSetNode> nodes_;
  std::vector<AdjacencyList> adjacency_;            // per stream
  std::vector<std::vector<int>> neighbourStreams_;  // joinable streams, increasing
};

}  // namespace cn
