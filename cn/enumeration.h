// Enumerates every candidate network, root by root.
#pragma once

#include <functional>

#include "cn/cn_builder.h"
#include "core/join_graph.h"

namespace cn {

// Every candidate network of the setting, in cn.txt order. Roots are the keyword-0 tuple sets
// in node order; each is detached from the graph once its networks are found, so every network
// is found from its first root only. onRoot(s, x) runs before each root's networks.
void enumerateCandidateNetworks(const core::JoinGraph& joins, int keywordCount, int Tmax,
                                const std::function<void(int, int)>& onRoot,
                                const std::function<void(const CnBuilder&)>& found);

}  // namespace cn
