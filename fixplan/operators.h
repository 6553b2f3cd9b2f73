// The operators of the fixed, shared plan. Every candidate network is a left-deep chain: a leaf,
// then one join per further tuple set (left input: the chain so far; right input: the leaf of
// that tuple set), then the sink. Joins are lazy: a join works only while something above it
// wants its output and its right leaf holds tuples, and rebuilds what it missed when it is
// wanted again.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "core/core.h"
#include "core/leaf_tallies.h"
#include "core/result_store.h"

namespace fixplan {

class Operator;
class JoinOperator;
class LeafOperator;

// What handing a result to a parent through a link comes to now.
enum class LinkAction : std::uint8_t {
  kSkip,   // nothing: the join is idle
  kProbe,  // only the probe of the join's other input, which the walk makes itself
  kCall,   // the parent's own process (the sink, or a join that may be activated)
  kCount,  // as kProbe, for a join whose matches only the sink counts: their number alone
  // As kCount, where no match can hold a tuple of the probing result (the join's left input
  // holds no tuple of its right leaf) and the probe reads a key: the key's matches.
  kCountKeys,
};

// One entry of a parent list. Besides the parent it mirrors what a call would do now, and
// holds the key the join's probe needs, so that walks over thousands of parents skip idle
// joins without touching them. A link names the join's other input too, whose store its probe
// reads: a probe that only counts then reads that store without the join. What a link to a
// join holds, and its expiry entry (Operator::linkExpiry), are those of JoinOperator::linkCopy,
// written wherever the join's state changes. 16 bytes: a plan holds two or three per join.
// Operators are named by their index in the plan's arrays (PlanArena).
struct ParentLink {
  static constexpr std::uint32_t kJoinInput = std::uint32_t{1} << 31;
  std::uint32_t join;  // the parent, a join; 0 for the sink
  // The join's other input: from a left input, the right leaf; from a right one, the left
  // input, a leaf or (kJoinInput | its index) a join; 0 for the sink.
  std::uint32_t input;
  // The join's key, and the key index for the probe in the store of its other input (for a
  // link from its left input, the right leaf's).
  core::JoinKey key;
  std::int8_t probedKey;
  bool fromLeft;  // the child is the parent's left input (a left input is never replaced)
  bool toJoin;    // the parent is a join, not the sink
  LinkAction action;

  bool operator==(const ParentLink&) const = default;
};
static_assert(sizeof(ParentLink) == 16, "a plan holds two or three links per join");

// A link as its join's state makes it, with the link's entry in the child's linkExpiry.
struct LinkCopy {
  ParentLink link;
  core::Tick expiry;  // the join's expire may act from this tick on: its earliest expiry
};

// What the operators of one plan share: the core, the plan's operators, and every parent list
// one after the other in one arena (an operator holds where its list starts and its length),
// with an expiry entry per link at the same index of a second one. Per link: the parent's
// expire may act from this tick on (kNoTick: not while so); packed apart from the links, as
// expiry walks read nothing else of most links. The arenas are the plan's, made once all links
// are counted.
struct PlanArena {
  core::Core* core;  // not owned; outlives the plan
  ParentLink* links = nullptr;
  core::Tick* linkExpiry = nullptr;
  // The plan's, by index.
  LeafOperator* leaves = nullptr;
  JoinOperator* joins = nullptr;
  Operator* sink = nullptr;
  // The leaves' tallies, kept where probes from left inputs count by key and values are few.
  core::LeafTallies* tallies = nullptr;

  // The parent a link leads to.
  Operator& parent(const ParentLink& link) const;
  // The store a result through a link to a join probes.
  const core::ResultStore& probed(const ParentLink& link) const;
  // A join's input as a link names it (ParentLink::input).
  std::uint32_t inputIndex(const Operator* input) const;
};

class Operator {
 public:
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  virtual void expire() {}
  // r is borrowed for the call; what the operator keeps it copies into its store.
  virtual void process(bool fromLeft, const core::PartialResult& r) = 0;
  virtual void activate(bool /*byParent*/) { core::countParentCalls(1); }
  virtual void deactivate(bool /*byParent*/) { core::countParentCalls(1); }

  // The first child attached becomes the parent's left, any later one its right; the parent
  // is appended to this operator's parents (addParent).
  void attach(Operator* parent);
  // The parent a link of this operator's list leads to.
  Operator& parentOf(const ParentLink& link) const { return arena_->parent(link); }
  // Appends parent, whose inputs are set, to this operator's parents, in the room the plan gave
  // them (placeParents). Returns the link's index in the arena.
  std::uint32_t addParent(Operator* parent);
  // One more parent to make room for, before the arena is made.
  void countParent() { ++parentCount_; }
  // Where this operator's parent list starts in the arena, which has room there for as many
  // links as were counted; the list starts empty. Returns the index past that room.
  std::uint32_t placeParents(std::uint32_t first) {
    firstParent_ = first;
    return first + std::exchange(parentCount_, 0);
  }

  // Fed by this operator, in attach order.
  std::span<ParentLink> parents() const { return {arena_->links + firstParent_, parentCount_}; }
  // Per parent, as the arena's linkExpiry.
  core::Tick* linkExpiry() const { return arena_->linkExpiry + firstParent_; }

  Operator* left = nullptr;   // not owned
  Operator* right = nullptr;  // not owned; a join's right is always a leaf
  core::ResultStore store;

 protected:
  Operator(const PlanArena& arena, int width) : store(width), arena_(&arena) {
    store.mayIndex(arena.core->storeMode == core::StoreMode::kAuto);
  }
  ~Operator() = default;  // operators live as long as the plan and are never deleted by base

  // Hands a stored result to every parent in attach order.
  void passToParents(const core::PartialResult& stored);
  // The probe through link, of a join whose matches only the sink counts: their number, for the
  // walk to count as delivered. Not for a count the leaf's tallies hold, which the walk reads.
  [[gnu::noinline]] std::size_t countMatches(const ParentLink& link,
                                             const core::PartialResult& stored);
  // Calls expire on every parent whose store may hold expired entries.
  void expireParents();
  // After the store went from empty to holding entries or back: the joins with this operator
  // as left input learn it.
  [[gnu::noinline]] void storeFilledOrEmptied();

  core::Core& core() const { return *arena_->core; }

  const PlanArena* arena_;         // not owned; the plan's
  std::uint32_t firstParent_ = 0;  // in the arena
  std::uint32_t parentCount_ = 0;  // counted, before the arena is made; then attached
  // A join's key and its key index in the left store (-1: follow the tuple pointers); unused
  // by leaves and the sink.
  core::JoinKey key_{0, 0, 0};
  std::int8_t leftKey_ = -1;

 public:
  bool active = true;  // only joins reset and read it
};

class LeafOperator final : public Operator {
 public:
  // Keeps all four columns as keys, so every probe of a leaf scans 16-bit values.
  explicit LeafOperator(const PlanArena& arena);

  // Stores and passes on every tuple of its tuple set, whatever the parents' state.
  void process(bool fromLeft, const core::PartialResult& r) override;
  // Drops the oldest tuple, lets every parent purge, and deactivates the joins whose right
  // input it is when it has emptied.
  void expire() override;

 private:
  // Its index among the plan's leaves.
  std::size_t index() const { return static_cast<std::size_t>(this - arena_->leaves); }
};

class JoinOperator final : public Operator {
 public:
  // width: the tuples per result, one more than the left input's. key.pos is the parent
  // position of the right leaf's tuple set in the network. The inputs are set; the join is
  // added to their parents later, by completeWiring.
  JoinOperator(const PlanArena& arena, int width, const core::JoinKey& key, Operator* leftInput,
               LeafOperator* rightInput);

  void process(bool fromLeft, const core::PartialResult& r) override;
  void expire() override;
  void activate(bool byParent) override;
  void deactivate(bool byParent) override;

  void processLeft(const core::PartialResult& r);
  void processRight(const core::Tuple* t);
  // Stores every combination of a left and a right entry, at least one of them at or after
  // deactivatedAt, that passes the join test. Rebuilt results are only stored.
  void rebuild();

  // Adds this join to the parents of its left input, then of its right one, and asks the left
  // input's store to keep the column this join probes it by. Called once, in plan order, before
  // any tuple arrives; the parent lists do not change once the plan is built.
  void completeWiring();
  // The link from this join's left input (fromLeft) or right input, as this join's state
  // stands now. Pure; every write of the two links and their expiry entries takes it from here.
  LinkCopy linkCopy(bool fromLeft) const;
  // Writes what may have changed of both links, after a change of state they mirror.
  void refreshLinks();
  // Stores r extended by t and hands it to the parents: a probe's find.
  void emitExtended(const core::PartialResult& r, const core::Tuple* t);

  // A probe's matches are counted as the sink's deliveries, nothing stored or handed on: set
  // only where that is all they come to, a quiet run of a join that keeps nothing (outside
  // the counting build, whose figures count the whole path) and whose one parent is the sink.
  // Called once the join is wired.
  void countMatchesOnly(bool countsOnly);
  int parentPos() const { return key_.pos; }
  // Whether a probe from the left input counts the right leaf's tuples by key.
  bool countsLeftByKey() const { return probeFromLeft_ == LinkAction::kCountKeys; }
  // Whether a probe from the right leaf counts the left input's entries by key: then it reads
  // their keys alone, and a probe from the left reads the probing result alone.
  bool countsRightByKey() const { return probeFromRight_ == LinkAction::kCountKeys; }
  core::Tick deactivatedAt = 0;  // tick at which the join last became inactive
  // Demands held: one per network ending here, one per active parent with this as left.
  int demand = 0;

 private:
  void setDemand(int d) {
    demand = d;
    refreshLinks();
  }
  // After entries were added to or removed from the store.
  void storeChanged(bool wasEmpty);
  // Writes the expiry entries of both links alone, the one part an append or purge may change
  // while the store neither fills nor empties.
  void refreshLinkExpiry();

  std::uint32_t linkInLeft_ = 0;               // this join's link from its left input, in the arena
  std::uint32_t linkInRight_ = 0;              // and from its right input
  core::Tick mirroredExpiry_ = core::kNoTick;  // last written to the links' linkExpiry
  // What a probe through the link from the left input, and from the right one, comes to:
  // kProbe, or a count where countMatchesOnly is set.
  LinkAction probeFromLeft_ = LinkAction::kProbe;
  LinkAction probeFromRight_ = LinkAction::kProbe;
};
static_assert(sizeof(JoinOperator) <= 96, "a plan holds tens of thousands of joins, most idle");

inline LinkCopy JoinOperator::linkCopy(bool fromLeft) const {
  using enum LinkAction;
  const LinkAction probe = fromLeft ? probeFromLeft_ : probeFromRight_;
  LinkAction action;
  if (fromLeft) {
    action = active ? probe : kSkip;
  } else if (active) {
    // A right tuple only probes the left store.
    action = left->store.isEmpty() ? kSkip : probe;
  } else {
    // It may activate the join.
    action = demand > 0 ? kCall : kSkip;
  }
  const auto probedKey = static_cast<std::int8_t>(fromLeft ? key_.rightColumn : leftKey_);
  const auto index = static_cast<std::uint32_t>(this - arena_->joins);
  return {{index, arena_->inputIndex(fromLeft ? right : left), key_, probedKey, fromLeft, true,
           action},
          store.earliestExpiry()};
}

inline Operator& PlanArena::parent(const ParentLink& link) const {
  return link.toJoin ? joins[link.join] : *sink;
}

inline const core::ResultStore& PlanArena::probed(const ParentLink& link) const {
  if (link.fromLeft || (link.input & ParentLink::kJoinInput) == 0) return leaves[link.input].store;
  return joins[link.input & ~ParentLink::kJoinInput].store;
}

inline std::uint32_t PlanArena::inputIndex(const Operator* input) const {
  // Only a join has inputs.
  if (input->left != nullptr) {
    return ParentLink::kJoinInput |
           static_cast<std::uint32_t>(static_cast<const JoinOperator*>(input) - joins);
  }
  return static_cast<std::uint32_t>(static_cast<const LeafOperator*>(input) - leaves);
}

class SinkOperator final : public Operator {
 public:
  explicit SinkOperator(const PlanArena& arena) : Operator(arena, 1) {}
  void process(bool fromLeft, const core::PartialResult& r) override;
};

}  // namespace fixplan
