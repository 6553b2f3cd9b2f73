#include "fixplan/static_plan.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace fixplan {

namespace {

// Walks the chains the records make, each record sharing the operators of its longest prefix of
// equal (stream, keyword set, parent) slots with the record before: made(record, i, left) makes
// the join of slot i > 0 with left, the chain so far, as its left input, and ended(last) closes
// a record's chain. Handles are the caller's; leafOf(slot) gives a slot's leaf.
template <class Handle, class LeafOf, class Made, class Ended>
void walkChains(const cn::CnRecordList& records, LeafOf leafOf, Made made, Ended ended) {
  // Sized by the longest network rather than Tmax, which may be far larger.
  std::size_t tmax = 0;
  for (const cn::CnRecordList::Record record : records) tmax = std::max(tmax, record.size());
  std::vector<cn::CnSlotRecord> remembered(tmax);
  std::vector<Handle> ops(tmax);
  std::vector<bool> shareable(tmax, false);  // ops[i] may serve the next record
  for (const cn::CnRecordList::Record record : records) {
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
  }
}

}  // namespace

StaticPlan::StaticPlan(core::Core& core)
    : core_(&core),
      keywordCount_(core.params.keywordCount),
      charge_(core::memoryProduct(core::tupleSetCount(core.params), sizeof(LeafOperator))),
      arena_{&core},
      sink_(arena_) {
  const std::uint64_t count = core::tupleSetCount(core.params);
  leaves_ = std::allocator<LeafOperator>().allocate(count);
  for (; leafCount_ < count; ++leafCount_) std::construct_at(leaves_ + leafCount_, arena_);
  arena_.leaves = leaves_;
  arena_.sink = &sink_;
  arena_.tallies = &tallies_;
}

StaticPlan::~StaticPlan() {
  std::destroy_n(joins_, joinCount_);
  std::allocator<JoinOperator>().deallocate(joins_, joinCount_);
  std::destroy_n(leaves_, leafCount_);
  std::allocator<LeafOperator>().deallocate(leaves_, leafCount_);
}

void StaticPlan::buildPlan(cn::CnRecordList&& records) {
  const core::MemoryCharge endsCharge(core::memoryProduct(records.size(), sizeof(OperatorId)));
  const std::vector<OperatorId> chainEnds = makeJoins(records);
  records = cn::CnRecordList();
  placeParentLists();
  wire(chainEnds);
}

std::vector<StaticPlan::OperatorId> StaticPlan::makeJoins(const cn::CnRecordList& records) {
  std::size_t count = 0;
  walkChains<int>(
      records, [](const cn::CnSlotRecord&) { return 0; },
      [&](cn::CnRecordList::Record, std::size_t, int) { return static_cast<int>(++count); },
      [](int) {});
  charge_.grow(core::memoryProduct(count, sizeof(JoinOperator)));
  // Links name joins by 31-bit index: a plan of more would not fit in memory anyway.
  if (count >= ParentLink::kJoinInput) core::throwOutOfMemory(UINT64_MAX);
  joins_ = std::allocator<JoinOperator>().allocate(count);
  arena_.joins = joins_;
  std::vector<OperatorId> chainEnds;
  chainEnds.reserve(records.size());
  walkChains<OperatorId>(
      records,
      [&](const cn::CnSlotRecord& slot) { return static_cast<OperatorId>(leafIndex(slot)); },
      [&](cn::CnRecordList::Record record, std::size_t i, OperatorId leftId) {
        const cn::CnSlotRecord& slot = record[i];
        const int parentStream = record[static_cast<std::size_t>(slot.parent)].stream;
        const core::JoinKey key{
            static_cast<std::uint16_t>(slot.parent),
            static_cast<std::uint8_t>(core_->graph.joinColumn(slot.stream, parentStream)),
            static_cast<std::uint8_t>(core_->graph.joinColumn(parentStream, slot.stream))};
        Operator& left = op(leftId);
        LeafOperator& leaf = leaves_[leafIndex(slot)];
        std::construct_at(joins_ + joinCount_, arena_, static_cast<int>(i + 1), key, &left, &leaf);
        ++joinCount_;
        core::countJoinCreated(joinCount_);
        left.countParent();
        leaf.countParent();
        return static_cast<OperatorId>(leafCount_ + joinCount_ - 1);
      },
      [&](OperatorId last) {
        op(last).countParent();  // the sink
        chainEnds.push_back(last);
      });
  return chainEnds;
}

void StaticPlan::placeParentLists() {
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < leafCount_; ++i) total = leaves_[i].placeParents(total);
  for (std::size_t j = 0; j < joinCount_; ++j) total = joins_[j].placeParents(total);
  const std::size_t perLink = sizeof(ParentLink) + sizeof(core::Tick);
  charge_.grow(core::memoryProduct(total, perLink));
  links_.resize(total);
  linkExpiry_.resize(total);
  arena_.links = links_.data();
  arena_.linkExpiry = linkExpiry_.data();
}

void StaticPlan::wire(const std::vector<OperatorId>& chainEnds) {
  // Chains are closed in record order, each once its last operator is wired: the join its record
  // made last, or one made before (the leaf of a one-slot record). So a chain is closed before
  // the next record's first join is wired, as when each record was built whole in turn.
  std::size_t closed = 0;
  // Closes the chains, in record order, that end at a leaf or at one of the first `wired` joins.
  auto closeWired = [&](std::size_t wired) {
    for (; closed < chainEnds.size() && chainEnds[closed] < leafCount_ + wired; ++closed) {
      Operator& last = op(chainEnds[closed]);
      last.attach(&sink_);
      last.activate(true);
    }
  };
  for (std::size_t j = 0; j < joinCount_; ++j) {
    closeWired(j);
    joins_[j].completeWiring();
  }
  closeWired(joinCount_);
  // Only a parent that takes a join as its left input reads the join's store; the sink reads
  // the tuples of a result only to print them.
  const bool printed = !core_->params.quiet;
  for (std::size_t j = 0; j < joinCount_; ++j) {
    const auto parents = joins_[j].parents();
    const bool countsOnly = std::none_of(
        parents.begin(), parents.end(), [](const ParentLink& l) { return l.toJoin && l.fromLeft; });
    joins_[j].store.keepCountsOnly(countsOnly, printed);
    // Then every parent is the sink, which counts the results.
    joins_[j].countMatchesOnly(countsOnly && parents.size() == 1 && !printed && !core::kCounting);
  }
  // A store that only joins counting by key read, and the sink of a quiet run, needs no tuples:
  // those joins read its keys, and the result an append hands on. The counting build keeps
  // them, for the stored bytes it reports.
  for (std::size_t j = 0; j < joinCount_; ++j) {
    const auto parents = joins_[j].parents();
    const bool keysOnly =
        !printed && !core::kCounting && !joins_[j].store.keepsCountsOnly() &&
        std::all_of(parents.begin(), parents.end(), [&](const ParentLink& l) {
          return !l.toJoin || (l.fromLeft && joins_[l.join].countsRightByKey());
        });
    if (keysOnly) joins_[j].store.keepKeysOnly();
  }
  makeTallies();
}

void StaticPlan::makeTallies() {
  if (std::any_of(joins_, joins_ + joinCount_,
                  [](const JoinOperator& j) { return j.countsLeftByKey(); })) {
    tallies_.make(leafCount_, core_->params);
  }
}

}  // namespace fixplan
