// The expansion memo against a plain map of what was recorded: lists of every length, across
// chunk boundaries, complete and incomplete extensions in every order, and many distinct joins.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "liveplan/expansion_memo.h"

namespace {

using liveplan::ExpansionMemo;
using liveplan::Extension;
using liveplan::PrefixId;

constexpr std::uint32_t kChunkWords = std::uint32_t{1} << ExpansionMemo::kChunkShift;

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
  EXPECT_EQ(memo.size(), 3u);
  for (PrefixId p = 0; p < 3; ++p) EXPECT_FALSE(memo.isExpanded(p));

  record(memo, 0, {}, true);
  EXPECT_TRUE(memo.isExpanded(0));
  EXPECT_TRUE(memo.isComplete(0));
  EXPECT_FALSE(memo.hasExtensions(0));

  record(memo, 1, {});
  EXPECT_TRUE(memo.isExpanded(1));
  EXPECT_FALSE(memo.isComplete(1));
  EXPECT_FALSE(memo.hasExtensions(1));
  EXPECT_EQ(memo.size(), 3u);  // an empty list takes no word

  EXPECT_FALSE(memo.isExpanded(2));
}

// Where the last code lies depends on whether the last extension has a word of its own; a
// complete extension takes one word, an incomplete one two.
TEST(ExpansionMemo, ListsEndAtTheirLastExtensionWhateverItsKind) {
  const std::vector<std::vector<Extension>> lists = {
      {ext(0, 5, true)},
      {ext(0, 5, false)},
      {ext(0, 5, false), ext(1, 6, true)},
      {ext(0, 5, true), ext(1, 6, false)},
      {ext(0, 5, true), ext(0, 5, true), ext(2, 7, false), ext(2, 7, false)},
  };
  ExpansionMemo memo(static_cast<int>(lists.size()));
  std::uint32_t words = memo.size();
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const auto p = static_cast<PrefixId>(l);
    const Listed got = record(memo, p, lists[l]);
    EXPECT_EQ(got.extensions, lists[l]) << "list " << l;
    for (std::size_t i = 0; i < lists[l].size(); ++i) words += lists[l][i].complete ? 1 : 2;
    EXPECT_EQ(memo.size(), words) << "list " << l;
    // The lists recorded before are untouched by the later ones.
    for (PrefixId q = 0; q < p; ++q) EXPECT_EQ(listOf(memo, q).extensions, lists[q]);
  }
}

// An incomplete extension is a prefix of its own, unexpanded until its list is recorded;
// recording it leaves its parent's list as it was, also where its code ends one chunk and its
// word starts the next.
TEST(ExpansionMemo, AnExtensionExpandsOnItsOwnAcrossAChunkBoundary) {
  ExpansionMemo memo(static_cast<int>(kChunkWords) - 1);
  const std::vector<Extension> parent = {ext(0, 1, false), ext(0, 2, true), ext(1, 3, false)};
  const Listed l = record(memo, 0, parent);
  ASSERT_EQ(l.ids.size(), 3u);
  EXPECT_EQ(l.ids[0], kChunkWords);  // its code is the first chunk's last word
  for (const PrefixId id : {l.ids[0], l.ids[2]}) EXPECT_FALSE(memo.isExpanded(id));

  const std::vector<Extension> child = {ext(1, 4, true), ext(2, 9, false)};
  EXPECT_EQ(record(memo, l.ids[0], child).extensions, child);
  EXPECT_EQ(record(memo, l.ids[2], {}).extensions.size(), 0u);
  EXPECT_TRUE(memo.isExpanded(l.ids[2]));
  EXPECT_FALSE(memo.hasExtensions(l.ids[2]));
  EXPECT_EQ(listOf(memo, 0).extensions, parent);
  EXPECT_EQ(listOf(memo, 0).ids, l.ids);
  EXPECT_FALSE(memo.isExpanded(listOf(memo, l.ids[0]).ids[1]));
}

// A seeded run of records against a map: short and long lists (one longer than a chunk), a few
// thousand distinct joins, repeated ones; every list read back after all were recorded.
TEST(ExpansionMemo, KeepsEveryListRecorded) {
  std::mt19937 random(7);
  const int leaves = 40;
  ExpansionMemo memo(leaves);
  std::map<PrefixId, std::vector<Extension>> model;
  std::vector<PrefixId> open;
  for (PrefixId p = 0; p < static_cast<PrefixId>(leaves); ++p) open.push_back(p);
  int records = 0;
  while (!open.empty() && records < 3000) {
    const std::size_t pick = random() % open.size();
    const PrefixId p = open[pick];
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
    ASSERT_FALSE(memo.isExpanded(p));
    const std::size_t length = records == 10 ? kChunkWords + 100 : random() % 9;
    std::vector<Extension> found;
    for (std::size_t i = 0; i < length; ++i) {
      found.push_back(ext(static_cast<int>(random() % 6), static_cast<int>(random() % 900),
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
  EXPECT_GT(memo.size(), 5 * kChunkWords);
  EXPECT_GT(memo.tripleCount(), 2000u);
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
