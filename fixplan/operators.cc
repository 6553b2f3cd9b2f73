#include "fixplan/operators.h"

namespace fixplan {

using core::PartialResult;
using core::Tuple;

void Operator::attach(Operator* parent) {
  if (parent->left == nullptr) {
    parent->left = this;
  } else {
    parent->right = this;
  }
  parents.push_back(parent);
}

void Operator::passToParents(const PartialResult& stored) {
  core::countParentCalls(parents.size());
  for (Operator* p : parents) p->process(isLeftInputOf(p), stored);
}

void LeafOperator::process(bool /*fromLeft*/, const PartialResult& r) { emit(r); }

void LeafOperator::expire() {
  store.removeOldest();
  core::countParentCalls(parents.size());
  for (Operator* p : parents) p->expire();
  if (!store.isEmpty()) return;
  for (Operator* p : parents) {
    if (!isLeftInputOf(p)) p->deactivate(false);
  }
}

JoinOperator::JoinOperator(core::Core& core, int width, const core::JoinKey& key)
    : Operator(core, width), key_(key) {
  active = false;
}

void JoinOperator::process(bool fromLeft, const PartialResult& r) {
  if (fromLeft) {
    processLeft(r);
  } else {
    processRight(r.tuples[0]);
  }
}

void JoinOperator::processLeft(const PartialResult& r) {
  if (!active) return;
  const core::ResultStore& probed = right->store;
  const int w = core_->params.windowTicks;
  core::countProbeSteps(probed.size());
  for (std::size_t i = 0, n = probed.size(); i < n; ++i) {
    const Tuple* t = probed.firstTupleAt(i);
    if (core::canExtend(r, t, key_.pos, key_.leftColumn, key_.rightColumn)) {
      passToParents(store.appendExtended(r, t, w));
    }
  }
}

void JoinOperator::processRight(const Tuple* t) {
  activate(false);
  if (!active) return;
  const core::ResultStore& probed = left->store;
  const int w = core_->params.windowTicks;
  core::countProbeSteps(probed.size());
  for (std::size_t i = 0, n = probed.size(); i < n; ++i) {
    const PartialResult e = probed.entry(i);
    if (core::canExtend(e, t, key_.pos, key_.leftColumn, key_.rightColumn)) {
      passToParents(store.appendExtended(e, t, w));
    }
  }
}

void JoinOperator::expire() {
  if (!store.purgeExpired(core_->now)) return;
  core::countParentCalls(parents.size());
  for (Operator* p : parents) p->expire();
}

void JoinOperator::activate(bool byParent) {
  core::countParentCalls(1);
  if (byParent) ++demand;
  if (active || demand == 0 || right->store.isEmpty()) return;
  active = true;
  // The left input first: a rebuild must read a left store that is itself rebuilt.
  left->activate(true);
  if (byParent) rebuild();
}

void JoinOperator::deactivate(bool byParent) {
  core::countParentCalls(1);
  if (byParent && --demand != 0) return;
  if (!active) return;
  active = false;
  deactivatedAt = core_->now;
  left->deactivate(true);
}

void JoinOperator::rebuild() {
  const core::ResultStore& ls = left->store;
  const core::ResultStore& rs = right->store;
  const int w = core_->params.windowTicks;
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
      core::countProbeSteps(lc);
      for (std::size_t i = 0; i < lc; ++i) {
        const PartialResult e = ls.entry(i);
        if (core::canExtend(e, t, key_.pos, key_.leftColumn, key_.rightColumn)) {
          store.appendExtended(e, t, w);
        }
      }
      ++rc;
    } else {
      const PartialResult m = ls.entry(lc);
      core::countProbeSteps(rc);
      for (std::size_t i = 0; i < rc; ++i) {
        const Tuple* t = rs.firstTupleAt(i);
        if (core::canExtend(m, t, key_.pos, key_.leftColumn, key_.rightColumn)) {
          store.appendExtended(m, t, w);
        }
      }
      ++lc;
    }
  }
}

void SinkOperator::process(bool /*fromLeft*/, const PartialResult& r) { core_->deliver(r); }

}  // namespace fixplan
