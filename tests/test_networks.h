// An enumeration of candidate networks for tests only, written apart from the programs' builder:
// trees are grown a node at a time at any slot, along the ternary-tree stream rule, and told
// apart by a canonical text of their rooted form instead of by a canonical push order.
#pragma once

#include <string>
#include <vector>

#include "tests/brute_force.h"

namespace bruteforce {

// Every network of N streams, K keywords and at most Tmax tuple sets, one per distinct rooted
// form, the root being an occurrence of the network's first tuple set (by stream, then keyword
// set) that carries keyword 0. A network in which that tuple set occurs twice, in places no
// symmetry of the tree exchanges, is therefore listed once per place. Sorted by rootedForm.
std::vector<Network> enumerateNetworks(int streamCount, int keywordCount, int Tmax);

// A canonical text of the tree rooted at its slot 0: equal exactly when the rooted trees are
// the same up to the order of children.
std::string rootedForm(const Network& net);
// The same for the tree without a root: the least rootedForm over all its slots as root.
std::string unrootedForm(const Network& net);

}  // namespace bruteforce
