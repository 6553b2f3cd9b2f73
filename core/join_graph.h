// Which streams join and on which columns: a ternary tree rooted at stream 0, each child joined
// to its parent by the equality of one column pair.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/tuple.h"

namespace core {

class JoinGraph {
 public:
  // Builds the tree for `streamCount` streams: stream c >= 1 is child k = ((c - 1) mod 3) + 1 of
  // stream (c - 1) / 3, joined on the parent's column k and the child's column 0.
  explicit JoinGraph(int streamCount);
  // What a graph of streamCount streams allocates.
  static std::uint64_t bytesFor(int streamCount) {
    return 3 * sizeof(int) * static_cast<std::uint64_t>(streamCount);
  }

  int streamCount() const { return static_cast<int>(parent_.size()); }

  // The column of a tuple of stream y that is compared when it is joined with a tuple of stream
  // x; -1 when x and y are not joinable. Held per child, so memory stays O(N).
  int joinColumn(int x, int y) const {
    if (parent_[y] == x) return childColumn_[y];
    if (parent_[x] == y) return parentColumn_[x];
    return -1;
  }

  // The stream's parent, -1 for the root.
  int parentOf(int s) const { return parent_[s]; }
  // Consecutive streams first to last - 1, for a range-for (the fuzz build's clang cannot use
  // the library's ranges).
  struct StreamRun {
    struct Iterator {
      int s;
      int operator*() const { return s; }
      Iterator& operator++() {
        ++s;
        return *this;
      }
      bool operator==(const Iterator&) const = default;
    };
    int first;
    int last;
    Iterator begin() const { return {first}; }
    Iterator end() const { return {last}; }
    bool empty() const { return first == last; }
  };
  // The streams whose parent s is, increasing: 3s + 1 to 3s + 3, as far as there are streams.
  StreamRun childrenOf(int s) const {
    const long long first = 3LL * s + 1;
    const long long n = streamCount();
    return {static_cast<int>(std::min(first, n)), static_cast<int>(std::min(first + 3, n))};
  }

 private:
  // Makes a and b joinable on column ca of a's tuple against column cb of b's tuple; b must be
  // a new child of a.
  void connect(int a, int b, int ca, int cb);

  std::vector<int> parent_;        // -1 for stream 0
  std::vector<int> parentColumn_;  // column of the parent's tuple
  std::vector<int> childColumn_;   // column of the child's own tuple
};

}  // namespace core
