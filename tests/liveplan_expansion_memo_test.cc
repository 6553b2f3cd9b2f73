// The expansion memo against a plain map of what was recorded: lists of every length, across
// chunk boundaries, complete and incomplete extensions in every order, and joins enough for
// codes of both lengths.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "liveplan/expansion_memo.h"

namespace {

using liveplan::ExpansionMemo;
using liveplan::Extension;
using liveplan::PrefixId;

constexpr std::uint32_t kChunkUnits = std::uint32_t{1} << ExpansionMemo::kChunkShift;
constexpr std::uint32_t kShortCodes = std::uint32_t{1} << ExpansionMemo::kShortBits;

PrefixId leaf(int node) { return ExpansionMemo::leafPrefix(node); }

Extension ext(int pos, int node, bool complete) {
  return {{static_cast<std::uint16_t>(pos), static_cast<std::uint8_t>(pos % 4),
           static_cast<std::uint8_t>(node % 4)},
          node,
          complete};
}

struct Listed {
  std::vector<PrefixId> ids;
  std::vector<Extension> extensions;
};

Listed listOf(const ExpansionMemo& memo, PrefixId p) {
  Listed l;
  memo.forEachExtension(p, [&](PrefixId id, const Extension& e) {
    l.ids.push_back(id);
    l.extensions.push_back(e);
  });
  return l;
}

// Records p's extensions, or p as complete, and returns them as listed.
Listed record(ExpansionMemo& memo, PrefixId p, const std::vector<Extension>& found,
              bool complete = false) {
  memo.found() = found;
  memo.record(p, complete);
  if (!memo.hasExtensions(p)) return {};
  EXPECT_EQ(memo.extensionCount(p), found.size());
  return listOf(memo, p);
}

TEST(ExpansionMemo, LeavesStartUnexpandedAndEndCompleteEmptyOrListed) {
  ExpansionMemo memo(3);
  EXPECT_EQ(memo.size(), 6u);
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(memo.isExpanded(leaf(n)));

  record(memo, leaf(0), {}, true);
  EXPECT_TRUE(memo.isExpanded(leaf(0)));
  EXPECT_TRUE(memo.isComplete(leaf(0)));
  EXPECT_FALSE(memo.hasExtensions(leaf(0)));

  record(memo, leaf(1), {});
  EXPECT_TRUE(memo.isExpanded(leaf(1)));
  EXPECT_FALSE(memo.isComplete(leaf(1)));
  EXPECT_FALSE(memo.hasExtensions(leaf(1)));
  EXPECT_EQ(memo.size(), 6u);  // an empty list takes no unit

  EXPECT_FALSE(memo.isExpanded(leaf(2)));
}

// A list is its length and its codes, and an incomplete extension's word after its code: a
// complete extension takes one unit, an incomplete one three.
TEST(ExpansionMemo, ListsTakeTheirLengthAndAWordPerIncompleteExtension) {
  const std::vector<std::vector<Extension>> lists = {
      {ext(0, 5, true)},
      {ext(0, 5, false)},
      {ext(0, 5, false), ext(1, 6, true)},
      {ext(0, 5, true), ext(1, 6, false)},
      {ext(0, 5, true), ext(0, 5, true), ext(2, 7, false), ext(2, 7, false)},
  };
  ExpansionMemo memo(static_cast<int>(lists.size()));
  std::uint32_t units = memo.size();
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const int n = static_cast<int>(l);
    EXPECT_EQ(record(memo, leaf(n), lists[l]).extensions, lists[l]) << "list " << l;
    units += 1;
    for (const Extension& e : lists[l]) units += e.complete ? 1 : 3;
    EXPECT_EQ(memo.size(), units) << "list " << l;
    // The lists recorded before are untouched by the later ones.
    for (int m = 0; m < n; ++m) EXPECT_EQ(listOf(memo, leaf(m)).extensions, lists[m]);
  }
}

// A list of complete extensions only is kept once and shared by every prefix that has it; lists
// that differ in order, length or one extension's kind are not the same list.
TEST(ExpansionMemo, PrefixesShareEqualListsOfCompleteExtensions) {
  const Extension a = ext(0, 5, true), b = ext(1, 6, true);
  const std::vector<std::vector<Extension>> lists = {
      {a, b}, {b, a}, {a}, {a, b, a}, {a, {b.key, b.node, false}}, {a, b}, {a}, {b, a}};
  ExpansionMemo memo(static_cast<int>(lists.size()));
  const std::uint32_t leaves = memo.size();
  for (std::size_t l = 0; l < lists.size(); ++l) {
    EXPECT_EQ(record(memo, leaf(static_cast<int>(l)), lists[l]).extensions, lists[l]);
  }
  EXPECT_EQ(memo.size(), leaves + 3 + 3 + 2 + 4 + 5);  // the last three lists are shared
  for (std::size_t l = 0; l < lists.size(); ++l) {
    EXPECT_EQ(listOf(memo, leaf(static_cast<int>(l))).extensions, lists[l]) << "list " << l;
  }

  // Thousands of lists, many repeated, past the growth of the table that finds them.
  std::mt19937 random(3);
  ExpansionMemo many(3000);
  std::map<std::vector<std::pair<int, int>>, int> distinct;  // by slots and nodes
  std::vector<std::vector<Extension>> recorded;
  std::uint32_t units = many.size();
  for (int n = 0; n < 3000; ++n) {
    std::vector<Extension> found(1 + random() % 3);
    std::vector<std::pair<int, int>> key;
    for (Extension& e : found) {
      key.emplace_back(random() % 2, random() % 8);
      e = ext(key.back().first, key.back().second, true);
    }
    record(many, leaf(n), found);
    if (distinct[key]++ == 0) units += 1 + static_cast<std::uint32_t>(found.size());
    recorded.push_back(found);
  }
  EXPECT_EQ(many.size(), units);
  EXPECT_GT(distinct.size(), 500u);
  for (int n = 0; n < 3000; ++n) {
    ASSERT_EQ(listOf(many, leaf(n)).extensions, recorded[static_cast<std::size_t>(n)]) << n;
  }
}

// An incomplete extension is a prefix of its own, unexpanded until its list is recorded, and
// recording it leaves its parent's list as it was. The list is placed at every offset before a
// chunk's end, so that its length, each of its codes, short and long, and each word lies across
// the boundary once.
TEST(ExpansionMemo, ExtensionsExpandOnTheirOwnWhereverTheChunksEnd) {
  std::vector<Extension> many;  // the triples short codes name; its length takes two units
  for (std::uint32_t t = 0; t < kShortCodes; ++t) {
    many.push_back(ext(static_cast<int>(t % 8), static_cast<int>(t / 8), t != 7));
  }
  const Extension shortOne = many[5];
  // 1 + 3 + 4 + 2 + 4 + 1 units: the new triples take long codes.
  const std::vector<Extension> parent = {many[7], ext(9, 1, false), ext(9, 2, true),
                                         ext(9, 3, false), shortOne};
  for (std::uint32_t offset = 1; offset <= 15; ++offset) {
    SCOPED_TRACE(offset);
    ExpansionMemo memo(3);
    record(memo, leaf(0), many);
    // A list of k short codes takes k + 1 units.
    std::uint32_t pad = (2 * kChunkUnits - offset - memo.size()) % kChunkUnits;
    if (pad == 1) pad += kChunkUnits;
    if (pad != 0) record(memo, leaf(1), std::vector<Extension>(pad - 1, shortOne));
    ASSERT_EQ(memo.size() % kChunkUnits, kChunkUnits - offset);
    ASSERT_EQ(memo.tripleCount(), kShortCodes);

    const Listed l = record(memo, leaf(2), parent);
    ASSERT_EQ(l.extensions, parent);
    EXPECT_EQ(memo.tripleCount(), kShortCodes + 3);
    std::vector<PrefixId> open;
    for (std::size_t i = 0; i < parent.size(); ++i) {
      if (parent[i].complete) continue;
      EXPECT_FALSE(memo.isExpanded(l.ids[i]));
      open.push_back(l.ids[i]);
    }
    ASSERT_EQ(open.size(), 3u);
    const std::vector<Extension> child = {ext(10, 4, true), ext(11, 9, false)};
    EXPECT_EQ(record(memo, open[0], child).extensions, child);
    record(memo, open[1], {});
    EXPECT_TRUE(memo.isExpanded(open[1]));
    EXPECT_FALSE(memo.hasExtensions(open[1]));
    EXPECT_EQ(record(memo, open[2], {shortOne}).extensions, std::vector<Extension>{shortOne});
    EXPECT_EQ(listOf(memo, leaf(2)).extensions, parent);
    EXPECT_EQ(listOf(memo, leaf(2)).ids, l.ids);
    EXPECT_FALSE(memo.isExpanded(listOf(memo, open[0]).ids[1]));
    EXPECT_EQ(listOf(memo, leaf(0)).extensions, many);
  }
}

// A seeded run of records against a map: short and long lists (one longer than a chunk), tens
// of thousands of distinct joins, so that short and long codes mix, and repeated ones; every
// list read back after all were recorded.
TEST(ExpansionMemo, KeepsEveryListRecorded) {
  std::mt19937 random(7);
  const int leaves = 40;
  ExpansionMemo memo(leaves);
  std::map<PrefixId, std::vector<Extension>> model;
  std::vector<PrefixId> open;
  for (int n = 0; n < leaves; ++n) open.push_back(leaf(n));
  int records = 0;
  while (!open.empty() && records < 12000) {
    const std::size_t pick = random() % open.size();
    const PrefixId p = open[pick];
    open[pick] = open.back();
    open.pop_back();
    ASSERT_FALSE(memo.isExpanded(p));
    const std::size_t length = records == 10 ? kChunkUnits + 100 : random() % 9;
    std::vector<Extension> found;
    for (std::size_t i = 0; i < length; ++i) {
      found.push_back(ext(static_cast<int>(random() % 6), static_cast<int>(random() % 20000),
                          random() % 3 == 0));
    }
    const Listed l = record(memo, p, found);
    ++records;
    ASSERT_EQ(l.extensions, found);
    model[p] = found;
    for (std::size_t i = 0; i < l.ids.size(); ++i) {
      if (!found[i].complete) open.push_back(l.ids[i]);
    }
  }
  EXPECT_GT(memo.size(), 10 * kChunkUnits);
  EXPECT_GT(memo.tripleCount(), kShortCodes + 8000);
  for (const auto& [p, found] : model) {
    ASSERT_TRUE(memo.isExpanded(p));
    EXPECT_FALSE(memo.isComplete(p));
    EXPECT_EQ(memo.hasExtensions(p), !found.empty());
    if (!found.empty()) {
      EXPECT_EQ(listOf(memo, p).extensions, found) << "prefix " << p;
    }
  }
}

}  // namespace
