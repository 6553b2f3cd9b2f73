/*
 * Allocates every stream's ring in one array and steps the newest position round it; a stream's
 * first tuple puts both newest and oldest at slot 0.
 */
#include "core/stream_windows.h"

namespace core {

StreamWindows::StreamWindows(int streamCount, int windowTicks)
    : window_(windowTicks),
      ring_(
          new Tuple[static_cast<std::size_t>(streamCount) * static_cast<std::size_t>(windowTicks)]),
      newestPos_(streamCount, -1),
      oldestPos_(streamCount, -1) {}

Tuple* StreamWindows::nextSlot(int s) {
  if (newestPos_[s] == -1) {
    newestPos_[s] = 0;
    oldestPos_[s] = 0;
  } else {
    newestPos_[s] = advance(newestPos_[s]);
  }
  return &ring_[slotIndex(s, newestPos_[s])];
}

}  // namespace core
