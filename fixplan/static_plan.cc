#include "fixplan/static_plan.h"

#include <algorithm>
#include <utility>

namespace fixplan {

namespace {

// Walks the chains the records make, each record sharing the operators of its longest prefix of
// equal (stream, keyword set, parent) slots with the record before: made(record, i, left) makes
// the join of slot i > 0 with left, the chain so far, as its left input; ended(last) closes a
// record's chain, and done(r) comes once record r is no longer read. Handles are the caller's;
// leafOf(slot) gives a slot's leaf.
template <class Handle, class LeafOf, class Made, class Ended, class Done>
void walkChains(const std::vector<cn::CnRecord>& records, LeafOf leafOf, Made made, Ended ended,
                Done done) {
  // Sized by the longest network rather than Tmax, which may be far larger.
  std::size_t tmax = 0;
  for (const cn::CnRecord& record : records) tmax = std::max(tmax, record.size());
  std::vector<cn::CnSlotRecord> remembered(tmax);
  std::vector<Handle> ops(tmax);
  std::vector<bool> shareable(tmax, false);  // ops[i] may serve the next record
  for (std::size_t r = 0; r < records.size(); ++r) {
    const cn::CnRecord& record = records[r];
    bool changed = false;
    for (std::size_t i = 0; i < record.size(); ++i) {
      const cn::CnSlotRecord& slot = record[i];
      if (!shareable[i] || !(slot == remembered[i])) changed = true;
      if (!changed) continue;
      ops[i] = i == 0 ? leafOf(slot) : made(record, i, ops[i - 1]);
      shareable[i] = true;
      remembered[i] = slot;
    }
    if (record.size() < tmax) shareable[record.size()] = false;
    ended(ops[record.size() - 1]);
    done(r);
  }
}

}  // namespace

StaticPlan::StaticPlan(core::Core& core)
    : core_(&core),
      keywordCount_(core.params.keywordCount),
      charge_(core::memoryProduct(core::tupleSetCount(core.params), sizeof(LeafOperator))),
      sink_(core) {
  const std::uint64_t count = core::tupleSetCount(core.params);
  for (std::size_t i = 0; i < count; ++i) leaves_.emplace_back(core);
}

void StaticPlan::buildPlan(const std::vector<cn::CnRecord>& records) { build(records, nullptr); }

void StaticPlan::buildPlan(std::vector<cn::CnRecord>&& records) {
  build(records, &records);
  // Assigning {} would only clear, keeping the list's room for the whole run.
  std::vector<cn::CnRecord>().swap(records);
}

void StaticPlan::build(const std::vector<cn::CnRecord>& records,
                       std::vector<cn::CnRecord>* release) {
  // First the parents of every operator are counted (leaves, then joins as they will be made),
  // so that every parent list gets its room in one arena before any is filled.
  std::vector<std::uint32_t> start(leaves_.size(), 0);
  walkChains<std::uint32_t>(
      records, [&](const cn::CnSlotRecord& slot) { return leafIndex(slot); },
      [&](const cn::CnRecord& record, std::size_t i, std::uint32_t left) {
        ++start[left];
        ++start[leafIndex(record[i])];
        start.push_back(0);
        return static_cast<std::uint32_t>(start.size() - 1);
      },
      [&](std::uint32_t last) { ++start[last]; }, [](std::size_t) {});
  // Kept while the plan grows: not with the room its growth left.
  start.shrink_to_fit();
  std::uint32_t total = 0;
  for (std::uint32_t& s : start) total += std::exchange(s, total);
  charge_.grow(core::memoryProduct(total, sizeof(ParentLink) + sizeof(core::Tick)));
  links_.resize(total);
  linkExpiry_.resize(total);
  for (std::size_t i = 0; i < leaves_.size(); ++i) {
    // By pointer: a leaf without parents may start at the arena's end, or the arena be empty.
    leaves_[i].placeParents(links_.data() + start[i], linkExpiry_.data() + start[i]);
  }
  walkChains<Operator*>(
      records, [&](const cn::CnSlotRecord& slot) { return &leaves_[leafIndex(slot)]; },
      [&](const cn::CnRecord& record, std::size_t i, Operator* left) -> Operator* {
        const cn::CnSlotRecord& slot = record[i];
        const int parentStream = record[static_cast<std::size_t>(slot.parent)].stream;
        const core::JoinKey key{
            static_cast<std::uint16_t>(slot.parent),
            static_cast<std::uint8_t>(core_->graph.joinColumn(slot.stream, parentStream)),
            static_cast<std::uint8_t>(core_->graph.joinColumn(parentStream, slot.stream))};
        charge_.grow(sizeof(JoinOperator));
        const std::size_t at = start[leaves_.size() + joins_.size()];
        JoinOperator& join = joins_.emplace_back(*core_, static_cast<int>(i + 1), key);
        join.placeParents(links_.data() + at, linkExpiry_.data() + at);
        core::countJoinCreated(joins_.size());
        left->attach(&join);
        leaves_[leafIndex(slot)].attach(&join);
        join.completeWiring();
        return &join;
      },
      [&](Operator* last) {
        last->attach(&sink_);
        last->activate(true);
      },
      // The records go as the joins come, so that the plan takes the room they leave.
      [&](std::size_t r) {
        if (release != nullptr) cn::CnRecord().swap((*release)[r]);
      });
}

}  // namespace fixplan
