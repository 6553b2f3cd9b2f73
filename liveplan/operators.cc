#include "liveplan/operators.h"

#include "liveplan/expansion.h"
#include "liveplan/live_plan.h"

namespace liveplan {

using core::PartialResult;
using core::Tuple;

void Operator::attach(Operator* parent) {
  if (parent->left == nullptr) {
    parent->left = this;
  } else {
    parent->right = this;
  }
  parents.append(parent, plan_->links());
}

void Operator::passToParents(const PartialResult& stored) {
  if (parents.isEmpty()) expandParents(*plan_, this);
  // Expansions further up may link new parents to this list while it is walked; they are
  // visited too, and receive the result that caused them.
  for (ParentLink* l = parents.head; l != nullptr; l = l->next) {
    core::countParentCalls(1);
    l->op->process(isLeftInputOf(l->op), stored);
  }
}

void LeafOperator::process(bool /*fromLeft*/, const PartialResult& r) {
  if (store.isEmpty()) expandParents(*plan_, this);
  emit(r);
}

void LeafOperator::expire() {
  store.removeOldest();
  // A purge further up may release joins that use this leaf as right, unlinking later links.
  for (ParentLink* l = parents.head; l != nullptr; l = l->next) {
    core::countParentCalls(1);
    l->op->expire();
  }
  if (!store.isEmpty()) return;
  LinkPool& pool = plan_->links();
  const Operator* sink = &plan_->sink();
  ParentLink* prev = parents.head;
  for (ParentLink* l = parents.head; l != nullptr;) {
    Operator* op = l->op;
    if (op == sink || isLeftInputOf(op)) {
      op->release();
      // Read only now: the release may have unlinked later links of this list (a join further
      // up whose right is this leaf again).
      ParentLink* next = l->next;
      parents.unlink(l, prev, pool);
      l = next;
    } else {
      prev = l;
      l = l->next;
    }
  }
}

void JoinOperator::reset(int width, const core::JoinKey& key) {
  left = nullptr;
  right = nullptr;
  store.setWidth(width);
  key_ = key;
}

void JoinOperator::process(bool fromLeft, const PartialResult& r) {
  if (fromLeft) {
    processLeft(r);
  } else {
    processRight(r.tuples[0]);
  }
}

void JoinOperator::processLeft(const PartialResult& r) {
  const core::ResultStore& probed = right->store;
  const int w = plan_->core().params.windowTicks;
  core::countProbeSteps(probed.size());
  for (std::size_t i = 0, n = probed.size(); i < n; ++i) {
    const Tuple* t = probed.firstTupleAt(i);
    if (core::canExtend(r, t, key_.pos, key_.leftColumn, key_.rightColumn)) {
      passToParents(store.appendExtended(r, t, w));
    }
  }
}

void JoinOperator::processRight(const Tuple* t) {
  const core::ResultStore& probed = left->store;
  const int w = plan_->core().params.windowTicks;
  core::countProbeSteps(probed.size());
  for (std::size_t i = 0, n = probed.size(); i < n; ++i) {
    const PartialResult e = probed.entry(i);
    if (core::canExtend(e, t, key_.pos, key_.leftColumn, key_.rightColumn)) {
      passToParents(store.appendExtended(e, t, w));
    }
  }
}

void JoinOperator::expire() {
  if (!store.purgeExpired(plan_->core().now)) return;
  LinkPool& pool = plan_->links();
  if (store.isEmpty() && !parents.isEmpty() && parents.head->op != &plan_->sink()) {
    for (ParentLink* l = parents.head; l != nullptr; l = l->next) l->op->release();
    parents.clear(pool);
  }
  for (ParentLink* l = parents.head; l != nullptr; l = l->next) {
    core::countParentCalls(1);
    l->op->expire();
  }
}

void JoinOperator::release() {
  LinkPool& pool = plan_->links();
  // Topmost first; a parent's release never touches this join's own list.
  for (ParentLink* l = parents.head; l != nullptr; l = l->next) l->op->release();
  parents.clear(pool);
  right->parents.remove(this, pool);
  store.clear();
  plan_->recycle(this);
}

void SinkOperator::process(bool /*fromLeft*/, const PartialResult& r) { plan_->core().deliver(r); }

}  // namespace liveplan
