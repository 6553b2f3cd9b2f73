#include "tests/test_networks.h"

#include <algorithm>
#include <map>

namespace bruteforce {

namespace {

// Stream c > 0 joins its parent stream (c - 1) / 3.
bool streamsJoin(int a, int b) {
  return (a > 0 && (a - 1) / 3 == b) || (b > 0 && (b - 1) / 3 == a);
}

std::vector<std::vector<int>> neighbours(const Network& net) {
  std::vector<std::vector<int>> out(net.size());
  for (std::size_t i = 1; i < net.size(); ++i) {
    out[i].push_back(net[i].parent);
    out[net[i].parent].push_back(static_cast<int>(i));
  }
  return out;
}

// The tree hanging from slot v when entered from slot `from`: its tuple set, then its
// subtrees' texts in sorted order, each in parentheses.
std::string formAt(const Network& net, const std::vector<std::vector<int>>& adj, int v, int from) {
  std::vector<std::string> children;
  for (const int u : adj[v]) {
    if (u != from) children.push_back(formAt(net, adj, u, v));
  }
  std::sort(children.begin(), children.end());
  std::string out = std::to_string(net[v].stream) + "." + std::to_string(net[v].keywordSet) + "(";
  for (const auto& c : children) out += c;
  return out + ")";
}

bool covers(const Network& net, int keywordCount) {
  int all = 0;
  for (const Slot& s : net) all |= s.keywordSet;
  return all == (1 << keywordCount) - 1;
}

// Every slot with exactly one neighbour carries a keyword that no other slot carries.
bool isMinimal(const Network& net, int keywordCount) {
  if (net.size() == 1) return true;
  const auto adj = neighbours(net);
  for (std::size_t i = 0; i < net.size(); ++i) {
    if (adj[i].size() != 1) continue;
    bool own = false;
    for (int k = 0; k < keywordCount && !own; ++k) {
      if ((net[i].keywordSet >> k & 1) == 0) continue;
      int carriers = 0;
      for (const Slot& s : net) carriers += s.keywordSet >> k & 1;
      own = carriers == 1;
    }
    if (!own) return false;
  }
  return true;
}

}  // namespace

std::string rootedForm(const Network& net) { return formAt(net, neighbours(net), 0, -1); }

std::string unrootedForm(const Network& net) {
  const auto adj = neighbours(net);
  std::string least;
  for (std::size_t v = 0; v < net.size(); ++v) {
    std::string form = formAt(net, adj, static_cast<int>(v), -1);
    if (v == 0 || form < least) least = std::move(form);
  }
  return least;
}

std::vector<Network> enumerateNetworks(int streamCount, int keywordCount, int Tmax) {
  const int sets = 1 << keywordCount;
  // Trees of one size, by rooted form. Growth starts from every keyword-0 tuple set and never
  // adds a keyword-0 tuple set that comes before the root.
  std::map<std::string, Network> trees;
  for (int s = 0; s < streamCount; ++s) {
    for (int x = 1; x < sets; x += 2) trees[rootedForm({{s, x, -1}})] = {{s, x, -1}};
  }
  std::vector<std::pair<std::string, Network>> found;
  for (int size = 1; !trees.empty(); ++size) {
    std::map<std::string, Network> larger;
    for (const auto& [form, net] : trees) {
      // A tree that covers all keywords is kept or not, never grown: whatever it grows into has
      // a leaf whose keywords the rest of the tree also carries.
      if (covers(net, keywordCount)) {
        if (isMinimal(net, keywordCount)) found.emplace_back(form, net);
        continue;
      }
      if (size == Tmax) continue;
      for (std::size_t at = 0; at < net.size(); ++at) {
        for (int t = 0; t < streamCount; ++t) {
          if (!streamsJoin(net[at].stream, t)) continue;
          for (int x = 0; x < sets; ++x) {
            const bool beforeRoot =
                t < net[0].stream || (t == net[0].stream && x < net[0].keywordSet);
            if ((x & 1) != 0 && beforeRoot) continue;
            Network grown = net;
            grown.push_back({t, x, static_cast<int>(at)});
            larger.emplace(rootedForm(grown), std::move(grown));
          }
        }
      }
    }
    trees = std::move(larger);
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Network> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace bruteforce
