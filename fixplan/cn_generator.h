// Writes every candidate network into cn.txt, with the console lines that go with it.
#pragma once

#include "core/core.h"

namespace cn {

// generateCandidateNetworks: prints "generating CN..." and one "stream:" line per root on the
// console and writes every network to out (without the closing line).
void generateCandidateNetworks(core::Core& core, core::OutputFile& out);

}  // namespace cn
