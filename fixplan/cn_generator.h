// Enumerates every candidate network into cn.txt, root by root.
#pragma once

#include "core/core.h"

namespace cn {

// generateCandidateNetworks: prints "generating CN..." and one "stream:" line per root on the
// console, builds the tuple-set graph and writes every network to out (without the closing
// line). Roots are the keyword-0 tuple sets in node order; each is detached from the graph
// once its networks are written, so every network is found from its first root only.
void generateCandidateNetworks(core::Core& core, core::OutputFile& out);

}  // namespace cn
