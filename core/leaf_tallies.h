// Per leaf and column, how many of a leaf's tuples hold each value, where the values are few:
// a probe that only counts a leaf's tuples by key then reads one number instead of the keys.
// Both plans keep them for the leaves of a quiet run, where such probes are most of the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory_budget.h"
#include "core/run_parameters.h"
#include "core/tuple.h"

namespace core {

class LeafTallies {
 public:
  // Tallies for `leaves` leaves, charged, where the values of p are few enough to pay; none
  // otherwise (covers is then false for every value).
  void make(std::size_t leaves, const RunParameters& p);

  // Whether value is tallied. The generator draws values below D; one past them (a tuple made
  // by hand) is found only by a probe for it, which counts the keys instead.
  bool covers(std::uint16_t value) const { return value < width_; }
  // t comes to leaf (delta 1) or goes (-1). REQUIRES: make found them worth it.
  void add(std::size_t leaf, const Tuple* t, int delta) {
    std::uint16_t* counts = counts_.data() + leaf * 4 * width_;
    for (const std::uint16_t value : t->columns) {
      if (covers(value)) counts[value] = static_cast<std::uint16_t>(counts[value] + delta);
      counts += width_;
    }
  }
  // The tuples of leaf whose column `column` holds value. REQUIRES: covers(value).
  std::size_t count(std::size_t leaf, int column, std::uint16_t value) const {
    return counts_[(leaf * 4 + static_cast<std::size_t>(column)) * width_ + value];
  }
  bool kept() const { return width_ != 0; }

 private:
  // At [(leaf * 4 + column) * width_ + value]. A leaf holds at most a window of tuples of its
  // stream, one a tick: fewer than 2^16.
  std::vector<std::uint16_t> counts_;
  std::uint32_t width_ = 0;
  MemoryCharge charge_;
};

}  // namespace core
