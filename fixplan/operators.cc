#include "fixplan/operators.h"

#include "core/parent_walk.h"
#include "core/probe.h"

namespace fixplan {

using core::PartialResult;
using core::Tuple;

namespace {

// Due parents are found core::kExpiryBatch at a time, each one's store asked for as it is
// found, then the blocks of all of them, and only then expired: the fetches of a batch overlap,
// where a purge of each as it is found would wait for its store and then for its block.
void fetchForExpiry(const Operator& op) { __builtin_prefetch(&op.store); }

}  // namespace

void Operator::attach(Operator* parent) {
  if (parent->left == nullptr) {
    parent->left = this;
  } else {
    parent->right = this;
  }
  addParent(parent);
}

std::uint32_t Operator::addParent(Operator* parent) {
  // Mirrors start permissive; a join tightens them once wired. The sink never expires anything.
  const std::uint32_t i = firstParent_ + parentCount_++;
  arena_->links[i] = {0, 0, {0, 0, 0}, -1, parent->left == this, false, LinkAction::kCall};
  arena_->linkExpiry[i] = parent == arena_->sink ? core::kNoTick : 0;
  return i;
}

void Operator::passToParents(const PartialResult& stored) {
  const std::span<const ParentLink> parents = this->parents();
  JoinOperator* const joins = arena_->joins;
  core::countParentCalls(parents.size());
  std::size_t counted = 0;  // the matches of the probes that only count, delivered at the end
  const core::LeafTallies& tallies = *arena_->tallies;
  // A join's block is asked for as its probe starts, for the appends of the matches. Nothing
  // is asked for ahead of later links: most of them lead to idle joins, and fetching their
  // stores early costs more than it saves.
  // Each link is read as it is reached: the mirrors of later links may change while earlier
  // parents run. The list itself never changes after wiring.
  for (const ParentLink& link : parents) {
    const LinkAction action = link.action;
    // Most links of a large list lead to idle joins: the walk passes them in a few steps.
    if (action == LinkAction::kSkip) [[likely]] {
      if (!link.fromLeft) core::countParentCalls(1);  // the activation a right tuple tries
    } else if (action == LinkAction::kProbe) {
      JoinOperator& join = joins[link.join];
      if (link.fromLeft) {
        join.store.prefetchForAppend();  // appended to by the matches the probe finds
        core::probeLeaf(arena_->probed(link), stored, link.key,
                        [&](const Tuple* t) { join.emitExtended(stored, t); });
      } else {
        core::countParentCalls(1);  // the activation of an active join does nothing
        const Tuple* t = stored.tuples[0];
        join.store.prefetchForAppend();
        core::probeLeft(join.left->store, t, link.key, link.probedKey,
                        [&](const PartialResult& e) { join.emitExtended(e, t); });
      }
    } else if (action == LinkAction::kCall) {
      if (!link.toJoin) {
        arena_->sink->process(link.fromLeft, stored);
      } else {
        core::processAtJoin(joins[link.join], link.fromLeft, stored);
      }
    } else if (action == LinkAction::kCountKeys && link.fromLeft &&
               tallies.covers(stored.tuples[link.key.pos]->columns[link.key.leftColumn])) {
      // The count most links of a quiet run come to, read here rather than called for (a
      // leaf's key c is its column c).
      counted += tallies.count(link.input, link.probedKey,
                               stored.tuples[link.key.pos]->columns[link.key.leftColumn]);
    } else {
      counted += countMatches(link, stored);
    }
  }
  if (counted != 0) core().countDelivered(counted);
}

std::size_t Operator::countMatches(const ParentLink& link, const PartialResult& stored) {
  std::size_t n = 0;
  const core::ResultStore& probed = arena_->probed(link);
  if (link.action == LinkAction::kCountKeys) {
    const Tuple* t = stored.tuples[link.fromLeft ? link.key.pos : 0];
    const std::uint16_t value =
        t->columns[link.fromLeft ? link.key.leftColumn : link.key.rightColumn];
    n = core::countKeyMatches(probed, link.probedKey, value);
  } else if (link.fromLeft) {
    core::probeLeaf(probed, stored, link.key, [&](const Tuple*) { ++n; });
  } else {
    core::probeLeft(probed, stored.tuples[0], link.key, link.probedKey,
                    [&](const PartialResult&) { ++n; });
  }
  return n;
}

void Operator::expireParents() {
  const std::span<const ParentLink> parents = this->parents();
  const core::Tick* linkExpiry = this->linkExpiry();
  core::countParentCalls(parents.size());
  const core::Tick now = core().now;
  JoinOperator* const joins = arena_->joins;
  // A parent found due may have purged already, through an earlier parent further up; called
  // again, it finds nothing. Only a join can be due.
  JoinOperator* due[core::kExpiryBatch];
  for (std::size_t i = 0; i < parents.size();) {
    std::uint32_t n = 0;
    for (; i < parents.size() && n < core::kExpiryBatch; ++i) {
      const core::Tick from = linkExpiry[i];
      if (core::expiryDue(from, now)) {
        due[n] = &joins[parents[i].join];
        fetchForExpiry(*due[n++]);
      }
    }
    for (std::uint32_t k = 0; k < n; ++k) due[k]->store.prefetchForPurge();
    for (std::uint32_t k = 0; k < n; ++k) due[k]->expire();
  }
}

void Operator::storeFilledOrEmptied() {
  JoinOperator* const joins = arena_->joins;
  for (const ParentLink& link : parents()) {
    if (link.fromLeft && link.toJoin) joins[link.join].refreshLinks();
  }
}

LeafOperator::LeafOperator(const PlanArena& arena) : Operator(arena, 1) {
  core::keepEveryColumn(store);
}

void LeafOperator::process(bool /*fromLeft*/, const PartialResult& r) {
  const bool wasEmpty = store.isEmpty();
  if (arena_->tallies->kept()) arena_->tallies->add(index(), r.tuples[0], 1);
  const PartialResult stored = store.append(r);
  if (wasEmpty) storeFilledOrEmptied();
  passToParents(stored);
}

void LeafOperator::expire() {
  if (arena_->tallies->kept()) arena_->tallies->add(index(), store.firstTupleAt(0), -1);
  store.removeOldest();
  expireParents();
  if (!store.isEmpty()) return;
  storeFilledOrEmptied();
  for (const ParentLink& link : parents()) {
    if (!link.fromLeft) parentOf(link).deactivate(false);
  }
}

JoinOperator::JoinOperator(const PlanArena& arena, int width, const core::JoinKey& key,
                           Operator* leftInput, LeafOperator* rightInput)
    : Operator(arena, width) {
  left = leftInput;
  right = rightInput;
  key_ = key;
  active = false;
}

void JoinOperator::completeWiring() {
  linkInLeft_ = left->addParent(this);
  linkInRight_ = right->addParent(this);
  leftKey_ = static_cast<std::int8_t>(left->store.addKey(
      key_.pos, key_.leftColumn, core::probeKeyBudget(core().params.Tmax, left->store.width())));
  arena_->links[linkInLeft_] = linkCopy(true).link;
  arena_->links[linkInRight_] = linkCopy(false).link;
  refreshLinks();
}

void JoinOperator::countMatchesOnly(bool countsOnly) {
  // Where no slot of the left input draws from the right leaf, no result of the left input holds
  // a tuple of it (a tuple goes to the one leaf of its stream and keyword set): a probe that
  // reads a key then counts the key's matches alone.
  bool apart = true;
  for (const Operator* op = left;; op = op->left) {
    if (op->left == nullptr) {
      apart = apart && op != right;
      break;
    }
    apart = apart && op->right != right;
  }
  using enum LinkAction;
  probeFromLeft_ = !countsOnly ? kProbe : apart ? kCountKeys : kCount;
  probeFromRight_ = !countsOnly ? kProbe : apart && leftKey_ >= 0 ? kCountKeys : kCount;
  refreshLinks();
}

void JoinOperator::refreshLinks() {
  // The rest of a link never changes after wiring; writing the link whole would touch a
  // second cache line of a scattered list for nothing.
  const LinkCopy l = linkCopy(true);
  arena_->links[linkInLeft_].action = l.link.action;
  arena_->linkExpiry[linkInLeft_] = l.expiry;
  const LinkCopy r = linkCopy(false);
  arena_->links[linkInRight_].action = r.link.action;
  arena_->linkExpiry[linkInRight_] = r.expiry;
  mirroredExpiry_ = l.expiry;
}

void JoinOperator::refreshLinkExpiry() {
  mirroredExpiry_ = linkCopy(true).expiry;
  arena_->linkExpiry[linkInLeft_] = mirroredExpiry_;
  arena_->linkExpiry[linkInRight_] = linkCopy(false).expiry;
}

void JoinOperator::storeChanged(bool wasEmpty) {
  if (wasEmpty != store.isEmpty()) {
    storeFilledOrEmptied();
    refreshLinks();
  } else if (linkCopy(true).expiry != mirroredExpiry_) {
    refreshLinkExpiry();
  }
}

void JoinOperator::emitExtended(const PartialResult& r, const Tuple* t) {
  const bool wasEmpty = store.isEmpty();
  const PartialResult stored = store.appendExtended(r, t, core().params.windowTicks);
  storeChanged(wasEmpty);
  passToParents(stored);
}

void JoinOperator::process(bool fromLeft, const PartialResult& r) {
  core::processAtJoin(*this, fromLeft, r);
}

void JoinOperator::processLeft(const PartialResult& r) {
  if (!active) return;
  if (probeFromLeft_ != LinkAction::kProbe) {
    std::size_t n = 0;
    core::probeLeaf(right->store, r, key_, [&](const Tuple*) { ++n; });
    return core().countDelivered(n);
  }
  store.prefetchForAppend();
  core::probeLeaf(right->store, r, key_, [&](const Tuple* t) { emitExtended(r, t); });
}

void JoinOperator::processRight(const Tuple* t) {
  activate(false);
  if (!active) return;
  if (probeFromRight_ == LinkAction::kCountKeys) {
    return core().countDelivered(
        core::countKeyMatches(left->store, leftKey_, t->columns[key_.rightColumn]));
  }
  if (probeFromRight_ != LinkAction::kProbe) {
    std::size_t n = 0;
    core::probeLeft(left->store, t, key_, leftKey_, [&](const PartialResult&) { ++n; });
    return core().countDelivered(n);
  }
  store.prefetchForAppend();
  core::probeLeft(left->store, t, key_, leftKey_,
                  [&](const PartialResult& e) { emitExtended(e, t); });
}

void JoinOperator::expire() {
  const bool removed = store.purgeExpired(core().now);
  storeChanged(false);
  if (!removed) return;
  expireParents();
}

void JoinOperator::activate(bool byParent) {
  core::countParentCalls(1);
  if (byParent) setDemand(demand + 1);
  if (active || demand == 0 || right->store.isEmpty()) return;
  active = true;
  refreshLinks();
  // The left input first: a rebuild must read a left store that is itself rebuilt.
  left->activate(true);
  if (byParent) rebuild();
}

void JoinOperator::deactivate(bool byParent) {
  core::countParentCalls(1);
  if (byParent) {
    setDemand(demand - 1);
    if (demand != 0) return;
  }
  if (!active) return;
  active = false;
  deactivatedAt = core().now;
  refreshLinks();
  left->deactivate(true);
}

void JoinOperator::rebuild() {
  left->store.closeGaps();  // the loops below go by position
  const core::ResultStore& ls = left->store;
  const core::ResultStore& rs = right->store;
  const int w = core().params.windowTicks;
  const bool wasEmpty = store.isEmpty();
  auto firstNew = [this](const core::ResultStore& s) {
    std::size_t i = 0;
    while (i < s.size() && s.newestAt(i) < deactivatedAt) ++i;
    return i;
  };
  std::size_t lc = firstNew(ls);
  std::size_t rc = firstNew(rs);
  const std::size_t ln = ls.size();
  const std::size_t rn = rs.size();
  while (lc < ln || rc < rn) {
    const bool takeRight = lc == ln || (rc < rn && ls.newestAt(lc) >= rs.newestAt(rc));
    if (takeRight) {
      const Tuple* t = rs.firstTupleAt(rc);
      core::probeLeftFirst(ls, lc, t, key_, leftKey_,
                           [&](const PartialResult& e) { store.appendExtended(e, t, w); });
      ++rc;
    } else {
      const PartialResult m = ls.entry(lc);
      core::probeLeafFirst(rs, rc, m, key_, [&](const Tuple* t) { store.appendExtended(m, t, w); });
      ++lc;
    }
  }
  storeChanged(wasEmpty);
}

void SinkOperator::process(bool /*fromLeft*/, const PartialResult& r) { core().deliver(r); }

}  // namespace fixplan
