#include "liveplan/operators.h"

#include <algorithm>

#include "core/parent_walk.h"
#include "core/probe.h"
#include "liveplan/expansion.h"
#include "liveplan/live_plan.h"

namespace liveplan {

using core::PartialResult;
using core::Tuple;

namespace {

// A join directly; any other parent through its virtual slot. Parents whose stores cannot
// hold expired entries are passed over, except by the counting build: their purge steps count.
void expireParent(const ParentLink& l, core::Tick now) {
  if (!core::expiryDue(l.expireFrom, now)) return;
  if (l.toJoin) {
    l.join()->expire();
  } else {
    l.op->expire();
  }
}

// Asks for the stores of the parents due among the core::kExpiryBatch links from links[i],
// then for their blocks, before the walk of expireParent purges any of them. The walk asks
// again every core::kExpiryBatch links. A removed link is never due.
void fetchDueParents(const ParentList& links, std::uint32_t i, core::Tick now) {
  const core::ResultStore* due[core::kExpiryBatch];
  std::size_t n = 0;
  for (const std::uint32_t end = std::min(i + core::kExpiryBatch, links.size()); i < end; ++i) {
    const ParentLink& l = links[i];
    if (l.toJoin && now >= l.expireFrom) {
      due[n] = &l.join()->store;
      __builtin_prefetch(due[n++]);
    }
  }
  for (std::size_t k = 0; k < n; ++k) due[k]->prefetchForPurge();
}

// n matches of a probe of a join that counts its matches only: each is a complete result per
// parent, all of them the sink.
void deliverCounted(core::Core& core, const ParentList& parents, std::size_t n) {
  core.countDelivered(n * parents.size());
}

}  // namespace

std::uint32_t Operator::attach(Operator* parent) {
  if (parent->left == nullptr) {
    parent->left = this;
  } else {
    parent->right = this;
  }
  ParentLink link = ParentLink::to(parent);
  link.fromLeft = parent->left == this;
  link.toJoin = parent->asJoin() != nullptr;
  const std::uint32_t i = parents.append(link, plan_->links());
  noteNewParent();
  return i;
}

Operator::Operator(LivePlan& plan, int width) : store(width), plan_(&plan) {
  store.mayIndex(plan.core().storeMode == core::StoreMode::kAuto);
}

LeafOperator::LeafOperator(LivePlan& plan, cn::NodeId node)
    : Operator(plan, 1),
      node_(node),
      keywords_(static_cast<core::KeywordSet>(static_cast<unsigned>(node) &
                                              ((1u << plan.core().params.keywordCount) - 1))) {
  core::keepEveryColumn(store);
}

void Operator::feedSink() {
  parents.append(ParentLink::to(&plan_->sink()), plan_->links());
  noteNewParent();
}

void Operator::noteNewParent() {
  // A parent linked with expireFrom 0 (not a join) may expire from now on.
  if (isLeaf()) static_cast<LeafOperator*>(this)->noteParentExpiry(0);
}

void Operator::passToParents(const PartialResult& stored) {
  // Expansions further up may link new parents to this list while it is walked; they are
  // visited too, and receive the result that caused them.
  // Nothing is removed meanwhile, and a link is not read again once its call is made.
  for (std::uint32_t i = 0; i < parents.size(); ++i) {
    const ParentLink& l = parents[i];
    if (l.isRemoved()) continue;
    core::countParentCalls(1);
    if (!l.toJoin) {
      l.op->process(l.fromLeft, stored);
      continue;
    }
    const std::uint16_t value = stored.tuples[l.probePos]->columns[l.probeColumn];
    if ((*l.probeBits & core::keyBit(value)) == 0) {
      if constexpr (core::kCounting) l.join()->countSkippedProbe(l.fromLeft);
    } else if (l.countedKey >= 0) {
      countMatches(l, stored);
    } else {
      core::processAtJoin(*l.join(), l.fromLeft, stored);
    }
  }
}

void Operator::countMatches(const ParentLink& l, const PartialResult& stored) {
  // The join is complete: the sink is its one parent.
  std::size_t n = 0;
  const JoinOperator& join = *l.join();
  if (l.fromLeft) {
    const std::uint16_t value = stored.tuples[l.probePos]->columns[l.probeColumn];
    const core::LeafTallies& tallies = plan_->tallies();
    const LeafOperator& leaf = join.rightLeaf();
    if (tallies.covers(value) && !leaf.mayHoldAnyOf(stored)) {
      return plan_->core().countDelivered(
          tallies.count(static_cast<std::size_t>(leaf.node()), l.countedKey, value));
    }
    const core::JoinKey key{l.probePos, l.probeColumn, static_cast<std::uint8_t>(l.countedKey)};
    core::probeLeaf(join.right->store, stored, key, [&](const Tuple*) { ++n; });
  } else {
    // With a key to read, the probe needs only the right tuple's column of the join's key.
    const core::JoinKey key{0, 0, l.probeColumn};
    core::probeLeft(join.left->store, stored.tuples[0], key, l.countedKey,
                    [&](const PartialResult&) { ++n; });
  }
  plan_->core().countDelivered(n);
}

void LeafOperator::process(bool /*fromLeft*/, const PartialResult& r) {
  compactParents();
  if (store.isEmpty()) expandParents(*plan_, this);
  core::LeafTallies& tallies = plan_->tallies();
  if (tallies.kept()) tallies.add(static_cast<std::size_t>(node_), r.tuples[0], 1);
  const PartialResult stored = store.append(r);
  if (parents.isEmpty()) expandParents(*plan_, this);
  walking_ = true;
  passToParents(stored);
  walking_ = false;
}

std::uint32_t LeafOperator::linkRightParent(const ParentLink& link) {
  if (!walking_ && parents.isFull()) compactParents();
  return parents.append(link, plan_->links());
}

void LeafOperator::compactParents() {
  if (!parents.wantsCompaction()) return;
  parents.compact([](const ParentLink& l, std::uint32_t i) {
    if (l.toJoin) l.join()->linkMoved(l.fromLeft, i);
  });
  parents.shrink(plan_->links());
}

void LeafOperator::expire() {
  compactParents();
  core::LeafTallies& tallies = plan_->tallies();
  if (tallies.kept()) tallies.add(static_cast<std::size_t>(node_), store.firstTupleAt(0), -1);
  store.removeOldest();
  const core::Tick now = plan_->core().now;
  // The counting build walks anyway: its parent calls count.
  if (core::kCounting || now >= parentsExpireFrom_) {
    parentsExpireFrom_ = core::kNoTick;
    // A purge further up may release joins that use this leaf as right, removing later links.
    for (std::uint32_t i = 0; i < parents.size(); ++i) {
      if (i % core::kExpiryBatch == 0) fetchDueParents(parents, i, now);
      const ParentLink& l = parents[i];
      if (l.isRemoved()) continue;
      core::countParentCalls(1);
      expireParent(l, now);
      noteParentExpiry(l.expireFrom);
    }
  }
  if (!store.isEmpty()) return;
  LinkPool& pool = plan_->links();
  const Operator* sink = &plan_->sink();
  // A release may remove later links of this list (a join further up whose right is this leaf
  // again); removed links stay in place, so the walk goes on from the same index.
  for (std::uint32_t i = 0; i < parents.size(); ++i) {
    const ParentLink& l = parents[i];
    if (l.isRemoved() || !(l.fromLeft || l.op == sink)) continue;
    l.op->release();
    parents.remove(i, pool);
  }
}

int JoinOperator::leftKeyFor(Operator& left, const core::JoinKey& key, int Tmax) {
  if (left.isLeaf()) return key.leftColumn;  // key c is column c
  return left.store.addKey(key.pos, key.leftColumn, core::probeKeyBudget(Tmax, left.store.width()));
}

void JoinOperator::wire(int width, const core::JoinKey& key, Operator& l, LeafOperator& r,
                        int leftKey, bool complete, PrefixId prefix) {
  left = &l;
  right = &r;
  // An incomplete prefix expands at its first result, and its children ask for keys. A
  // complete prefix only ever feeds the sink: no join reads its store, and the sink reads the
  // tuples of a result only to print them.
  const bool quiet = plan_->core().params.quiet;
  store.reuse(width, !complete, complete, !quiet);
  countsMatches_ = complete && quiet && !core::kCounting;
  key_ = key;
  leftKey_ = static_cast<std::int8_t>(leftKey);
  barren_ = false;
  prefix_ = prefix;
  mirroredExpiry_ = core::kNoTick;
  // A link of this join's in an input's parents: what the input's results are probed by.
  auto linkTo = [this](const std::uint64_t* bits, std::uint16_t pos, std::uint8_t column,
                       bool fromLeft) {
    return ParentLink{.probeBits = bits,
                      .op = this,
                      .expireFrom = mirroredExpiry_,
                      .probePos = pos,
                      .probeColumn = column,
                      .fromLeft = fromLeft,
                      .toJoin = true};
  };
  // A result from the left is probed by key.leftColumn of its tuple at key.pos; a tuple from
  // the right by its key.rightColumn.
  linkInLeft_ = l.parents.append(
      linkTo(r.store.keyBitsAt(key.rightColumn), key.pos, key.leftColumn, true), plan_->links());
  const std::uint64_t* leftBits = leftKey >= 0 ? l.store.keyBitsAt(leftKey) : &core::kAnyKey;
  linkInRight_ = r.linkRightParent(linkTo(leftBits, 0, key.rightColumn, false));
  if (countsMatches_) {
    l.parents[linkInLeft_].countedKey = static_cast<std::int8_t>(key.rightColumn);
    r.parents[linkInRight_].countedKey = static_cast<std::int8_t>(leftKey);
  }
  if (complete) feedSink();
}

void JoinOperator::countSkippedProbe(bool fromLeft) const {
  core::countProbeSteps(fromLeft ? right->store.size() : left->store.size());
}

void JoinOperator::process(bool fromLeft, const PartialResult& r) {
  core::processAtJoin(*this, fromLeft, r);
}

void JoinOperator::mirrorExpiry() {
  mirroredExpiry_ = store.earliestExpiry();
  left->parents[linkInLeft_].expireFrom = right->parents[linkInRight_].expireFrom = mirroredExpiry_;
  static_cast<LeafOperator*>(right)->noteParentExpiry(mirroredExpiry_);
  if (left->isLeaf()) static_cast<LeafOperator*>(left)->noteParentExpiry(mirroredExpiry_);
}

void JoinOperator::emitExtended(const PartialResult& r, const Tuple* t) {
  const PartialResult stored = store.appendExtended(r, t, plan_->core().params.windowTicks);
  if (store.earliestExpiry() != mirroredExpiry_) mirrorExpiry();
  const bool expanding = parents.isEmpty() && !barren_;
  if (expanding) barren_ = !expandParents(*plan_, this);
  passToParents(stored);
  // A barren join gets no parent for the rest of its life: nothing reads its store.
  if (expanding && barren_) {
    store.keepCountsOnly(true, false);
    countsMatches_ = !core::kCounting;
    if (store.earliestExpiry() != mirroredExpiry_) mirrorExpiry();
  }
}

void JoinOperator::prefetchExpansion() const {
  if (parents.isEmpty() && !barren_) plan_->memo().prefetch(prefix_);
}

void JoinOperator::processLeft(const PartialResult& r) {
  if (countsMatches_) {
    // A barren join has no parent to count for.
    if (parents.isEmpty()) return;
    std::size_t n = 0;
    core::probeLeaf(right->store, r, key_, [&](const Tuple*) { ++n; });
    return deliverCounted(plan_->core(), parents, n);
  }
  store.prefetchForAppend();  // appended to by the matches the probe finds
  prefetchExpansion();
  core::probeLeaf(right->store, r, key_, [&](const Tuple* t) { emitExtended(r, t); });
}

void JoinOperator::processRight(const Tuple* t) {
  if (countsMatches_) {
    if (parents.isEmpty()) return;
    std::size_t n = 0;
    core::probeLeft(left->store, t, key_, leftKey_, [&](const PartialResult&) { ++n; });
    return deliverCounted(plan_->core(), parents, n);
  }
  store.prefetchForAppend();
  prefetchExpansion();
  core::probeLeft(left->store, t, key_, leftKey_,
                  [&](const PartialResult& e) { emitExtended(e, t); });
}

void JoinOperator::expire() {
  if (!store.purgeExpired(plan_->core().now)) return;
  mirrorExpiry();
  LinkPool& pool = plan_->links();
  // A join's own list has no removed links: it is only ever cleared whole.
  if (store.isEmpty() && !parents.isEmpty() && parents[0].op != &plan_->sink()) {
    for (std::uint32_t i = 0; i < parents.size(); ++i) parents[i].op->release();
    parents.clear(pool);
  }
  const core::Tick now = plan_->core().now;
  for (std::uint32_t i = 0; i < parents.size(); ++i) {
    if (i % core::kExpiryBatch == 0) fetchDueParents(parents, i, now);
    core::countParentCalls(1);
    expireParent(parents[i], now);
  }
}

void JoinOperator::release() {
  LinkPool& pool = plan_->links();
  // Topmost first; a parent's release never touches this join's own list. The sink's does
  // nothing.
  for (std::uint32_t i = 0; i < parents.size(); ++i) {
    if (parents[i].toJoin) parents[i].join()->release();
  }
  parents.clear(pool);
  right->parents.remove(linkInRight_, pool);
  if (!store.isEmpty()) store.clear();
  // Its children, which read the key bits, are gone.
  store.dropKeys();
  plan_->recycle(this);
}

void SinkOperator::process(bool /*fromLeft*/, const PartialResult& r) { plan_->core().deliver(r); }

}  // namespace liveplan
