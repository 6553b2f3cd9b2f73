/*
 * Checks two lookups on small cases: which column two streams join on, in a tree with up to three
 * children per stream, and which window slot a tuple takes. The window case runs one tick past a
 * full window, so the slots wrap around once.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/join_graph.h"
#include "core/stream_windows.h"

namespace {

TEST(JoinGraph, TernaryTreeColumns) {
  core::JoinGraph one(1);
  EXPECT_EQ(one.joinColumn(0, 0), -1);

  core::JoinGraph two(2);
  EXPECT_EQ(two.joinColumn(0, 1), 0);
  EXPECT_EQ(two.joinColumn(1, 0), 1);
  EXPECT_EQ(two.joinColumn(0, 0), -1);
  EXPECT_EQ(two.joinColumn(1, 1), -1);

  core::JoinGraph five(5);
  for (int c = 1; c <= 3; ++c) {
    // The second argument names the stream whose column is returned; a child always joins on its
    // column 0.
    EXPECT_EQ(five.joinColumn(c, 0), c) << "stream 0 joins child " << c << " on its column " << c;
    EXPECT_EQ(five.joinColumn(0, c), 0);
  }
  EXPECT_EQ(five.joinColumn(4, 1), 1);  // stream 4 is child 1 of stream 1
  EXPECT_EQ(five.joinColumn(1, 4), 0);
  EXPECT_EQ(five.joinColumn(1, 2), -1);  // siblings
  EXPECT_EQ(five.joinColumn(0, 4), -1);  // grandparent
  EXPECT_EQ(five.joinColumn(4, 0), -1);

  // Children as the columns make them: every stream below a parent, none past the last.
  auto children = [&](int s) {
    std::vector<int> out;
    for (int c : five.childrenOf(s)) out.push_back(c);
    return out;
  };
  EXPECT_EQ(children(0), (std::vector<int>{1, 2, 3}));
  // Children of s are 3s+1 to 3s+3: stream 1 would have 4, 5 and 6, but only 4 exists.
  EXPECT_EQ(children(1), (std::vector<int>{4}));
  for (int s = 2; s < 5; ++s) EXPECT_TRUE(children(s).empty()) << "stream " << s;
  EXPECT_TRUE(one.childrenOf(0).empty());
}

TEST(StreamWindows, SlotsOfOneMinuteWindow) {
  core::StreamWindows w(3, 60);
  EXPECT_EQ(w.newestPos(1), -1);
  const core::Tuple* first = nullptr;
  for (int tick = 1; tick <= 61; ++tick) {
    for (int s = 0; s < 3; ++s) {
      if (tick == 61) {
        // Read and retire the oldest tuple before nextSlot, whose slot at tick 61 is that tuple's
        // own: (61 - 1) % 60 = 0.
        EXPECT_EQ(w.oldestTuple(s)->timestamp, 1);
        w.advanceOldest(s);
      }
      core::Tuple* t = w.nextSlot(s);
      t->timestamp = static_cast<core::Tick>(tick);
      EXPECT_EQ(w.streamOf(t), s);
      if (tick == 1 && s == 1) first = t;
      if (tick == 60) {
        EXPECT_EQ(w.slotOf(t), 59);
      }
      if (tick == 61 && s == 1) {
        EXPECT_EQ(t, first) << "tick 61 reuses the slot of tick 1";
      }
    }
  }
  EXPECT_EQ(w.slotOf(first), 0);
  EXPECT_EQ(w.oldestTuple(0)->timestamp, 2);
}

}  // namespace
