// fixplan's parent links mirror their joins' state so that walks skip idle joins without
// reading them. After every tick, every link to a join must be exactly
// what JoinOperator::linkCopy makes of that join's state, and every other link the sink's
// plain call: a stale mirror skips a join that wants results, or probes one that is idle.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "core/tick_loop.h"
#include "fixplan/static_plan.h"
#include "tests/test_support.h"

namespace {

using fixplan::JoinOperator;
using fixplan::LinkAction;
using fixplan::Operator;
using fixplan::ParentLink;

std::string text(const ParentLink& l, core::Tick expiry) {
  static const char* const kActions[] = {"skip", "probe", "call", "count", "count keys"};
  return std::string("{") + kActions[static_cast<int>(l.action)] +
         (l.fromLeft ? " from left" : " from right") + " to join " + std::to_string(l.join) +
         ", input " + std::to_string(l.input) + ", probed key " +
         std::to_string(l.probedKey) + ", key (" + std::to_string(l.key.pos) + "," +
         std::to_string(l.key.leftColumn) + "," + std::to_string(l.key.rightColumn) + "), expiry " +
         std::to_string(expiry) + "}";
}

// The plan's children (leaves and joins) with names for messages, taken once.
class Census {
 public:
  Census(fixplan::StaticPlan& plan, const core::RunParameters& p) : plan_(&plan) {
    for (int s = 0; s < p.streamCount; ++s) {
      for (int x = 0; x < 1 << p.keywordCount; ++x) {
        children_.push_back(&plan.leaf(s, static_cast<core::KeywordSet>(x)));
        names_[children_.back()] = "leaf " + std::to_string(s) + "," + std::to_string(x);
      }
    }
    for (const JoinOperator& j : plan.joins()) {
      names_[&j] = "join " + std::to_string(joinIndex_.size());
      joinIndex_[&j] = children_.size();
      children_.push_back(&j);
    }
  }

  // Every link that is not what it should be.
  std::vector<std::string> faults() {
    std::vector<std::string> faults;
    std::vector<int> linksTo(children_.size(), 0);
    for (const Operator* child : children_) {
      const std::string& name = names_[child];
      for (std::size_t i = 0; i < child->parents().size(); ++i) {
        const ParentLink& link = child->parents()[i];
        const core::Tick expiry = child->linkExpiry()[i];
        Operator& parent = child->parentOf(link);
        if (!link.toJoin) {
          const ParentLink call{0, 0, {0, 0, 0}, -1, link.fromLeft, false, LinkAction::kCall};
          if (&parent != &plan_->sink() || !(link == call) || expiry != core::kNoTick) {
            faults.push_back(name + "'s link " + std::to_string(i) + " is not the sink's call");
          }
          continue;
        }
        const auto* join = static_cast<const JoinOperator*>(&parent);
        ++linksTo[joinIndex_.at(join)];
        const Operator* input = link.fromLeft ? join->left : join->right;
        const fixplan::LinkCopy want = join->linkCopy(link.fromLeft);
        if (input != child) {
          faults.push_back(name + "'s link " + std::to_string(i) + " leads to " + names_[join] +
                           ", which has another input there");
        } else if (!(link == want.link) || expiry != want.expiry) {
          faults.push_back(name + "'s link to " + names_[join] + ": " + text(link, expiry) +
                           ", its join makes " + text(want.link, want.expiry));
        }
      }
    }
    for (const auto& [join, k] : joinIndex_) {
      if (linksTo[k] != 2) {
        faults.push_back(names_[join] + " has " + std::to_string(linksTo[k]) + " links, not 2");
      }
    }
    return faults;
  }

 private:
  fixplan::StaticPlan* plan_;  // not owned
  std::vector<const Operator*> children_;
  std::unordered_map<const Operator*, std::string> names_;
  std::unordered_map<const Operator*, std::size_t> joinIndex_;  // into children_
};

struct CensusSetting {
  const char* values;
  int ticks;
  bool sparse;  // joins go idle and are rebuilt: the census must see them come and go
};

void PrintTo(const CensusSetting& s, std::ostream* os) { *os << s.values; }

class LinksMirrorTheirJoins : public ::testing::TestWithParam<CensusSetting> {};

TEST_P(LinksMirrorTheirJoins, AfterEveryTick) {
  const core::RunParameters p = testing_support::params(GetParam().values);
  core::Core c(p);
  fixplan::StaticPlan plan(c);
  plan.buildPlan(testing_support::candidateNetworks(p));
  core::ResultBuffer arrival(p.Tmax);
  Census census(plan, p);
  ASSERT_EQ(census.faults(), std::vector<std::string>{}) << "after wiring";
  std::vector<bool> wasActive(plan.joins().size(), false);
  int deactivations = 0;
  // Over all ticks: links to joins that only count their matches, and those of them that
  // count key matches alone.
  int countingLinks = 0;
  int keyCountingLinks = 0;
  for (int tick = 1; tick <= GetParam().ticks; ++tick) {
    core::stepTick(c, plan, arrival);
    ASSERT_EQ(census.faults(), std::vector<std::string>{}) << "tick " << tick;
    for (std::size_t j = 0; j < wasActive.size(); ++j) {
      deactivations += wasActive[j] && !plan.joins()[j].active;
      wasActive[j] = plan.joins()[j].active;
      const LinkAction action = plan.joins()[j].linkCopy(true).link.action;
      countingLinks += action == LinkAction::kCount || action == LinkAction::kCountKeys;
      keyCountingLinks += action == LinkAction::kCountKeys;
    }
  }
  EXPECT_GT(c.outputCounter, 0) << "the setting should produce results";
  if (!core::kCounting && p.quiet) {
    EXPECT_GT(countingLinks, 0) << "the joins that only the sink reads should count their matches";
    EXPECT_GT(keyCountingLinks, 0) << "some of them should count key matches alone";
  } else {
    EXPECT_EQ(countingLinks, 0)
        << "only a quiet run outside the counting build counts matches alone";
  }
  if (GetParam().sparse) {
    EXPECT_GT(deactivations, 0) << "joins should go idle and come back";
  }
  int keyedStores = 0;
  for (const JoinOperator& j : plan.joins()) keyedStores += !j.store.keepsTuples();
  if (!core::kCounting && p.quiet) {
    EXPECT_GT(keyedStores, 0) << "the stores that only joins counting by key read keep no tuples";
  } else {
    EXPECT_EQ(keyedStores, 0) << "only a quiet run outside the counting build keeps keys alone";
  }
}

// One-minute windows. Dense: few joins ever go idle; sparse (low p): tuple sets empty all the
// time, so joins deactivate, and are activated and rebuilt again.
INSTANTIATE_TEST_SUITE_P(Settings, LinksMirrorTheirJoins,
                         ::testing::Values(CensusSetting{"1 1 2 0.5 2 100 3 0 0 0 0", 3600, false},
                                           CensusSetting{"1 1 3 0.3 3 30 4 0 0 0 0", 3600, false},
                                           CensusSetting{"1 1 2 0.1 5 20 4 0 0 0 0", 3600, true},
                                           CensusSetting{"1 1 2 0.05 4 30 5 0 0 0 0", 3600, true},
                                           CensusSetting{"1 1 3 0.1 3 12 5 0 0 0 0", 3600, true}));

}  // namespace
