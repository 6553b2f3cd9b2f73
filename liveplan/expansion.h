// The on-demand expansion: the one-slot extensions of an operator's prefix that can still lead
// to a candidate network, each made a join. Repeated during the run, it unfolds the same search
// tree as the up-front enumeration, one level at a time and only where data arrive.
#pragma once

#include "cn/cn_builder.h"

namespace liveplan {

class LivePlan;
class Operator;

// What the expansion decided for one candidate, in the order the tests are made.
enum class Verdict {
  kAccepted,
  kRootOrder,     // a keyword-0 tuple set before the root: found from that root instead
  kSize,          // Tmax slots without covering all keywords
  kNotMinimal,    // covers all keywords, but a leaf has no keyword of its own
  kNonCanonical,  // covers all keywords, but same-node siblings are out of order
  kBeyondMinimal  // incomplete, and a leaf that can no longer grow has no keyword of its own
};

// Makes the joins above op, or attaches op to the sink when its tuple set alone covers all
// keywords. Joins are appended to op's parents in order of creation. The graph is searched at
// a prefix's first expansion only; later ones make what the plan's memo kept of it. Returns
// whether op got any parent.
bool expandParents(LivePlan& plan, Operator* op);

// Fills the builder with op's prefix, each cursor on the cell of its slot's latest child.
void loadPrefix(LivePlan& plan, const Operator* op);

}  // namespace liveplan
