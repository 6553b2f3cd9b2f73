/*
 * Links the streams into the tree level by level, filling the arrays that joinColumn reads.
 */
#include "core/join_graph.h"

namespace core {

JoinGraph::JoinGraph(int streamCount)
    : parent_(streamCount, -1), parentColumn_(streamCount, -1), childColumn_(streamCount, -1) {
  int parent = 0;
  int child = 0;
  while (child < streamCount) {
    for (int k = 1; k <= 3; ++k) {
      ++child;
      // Five streams end here: 0 has 1, 2 and 3, and 1 has only 4.
      if (child >= streamCount) return;
      connect(parent, child, k, 0);
    }
    ++parent;
  }
}

void JoinGraph::connect(int a, int b, int ca, int cb) {
  parent_[b] = a;
  parentColumn_[b] = ca;
  childColumn_[b] = cb;
}

}  // namespace core
