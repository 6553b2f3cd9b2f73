#include "liveplan/parent_list.h"

#include <algorithm>
#include <bit>

namespace liveplan {

void LinkPool::grow(int sizeClass) {
  // Chunks of 256 links while arrays are small, so that the pool holds little beyond the most
  // links a run had at once; a larger array is a chunk of its own.
  const std::size_t links = std::size_t{1} << sizeClass;
  const std::size_t arrays = std::max<std::size_t>(256 / links, 1);
  std::vector<ParentLink*>& free = free_[static_cast<std::size_t>(sizeClass)];
  charge_.grow(arrays * (links * sizeof(ParentLink) + sizeof(ParentLink*)));
  chunks_.push_back(std::make_unique<ParentLink[]>(arrays * links));
  ParentLink* chunk = chunks_.back().get();
  free.reserve(free.capacity() + arrays);
  for (std::size_t a = arrays; a-- > 0;) free.push_back(chunk + a * links);
}

void ParentList::clear(LinkPool& pool) {
  if (links_ != nullptr) pool.give(links_, class_);
  pool.noteLive(-static_cast<long>(live_));
  links_ = nullptr;
  size_ = live_ = 0;
}

void ParentList::grow(std::uint32_t n, LinkPool& pool) {
  const int sizeClass = std::bit_width(n - 1);
  ParentLink* links = pool.take(sizeClass);
  std::copy(links_, links_ + size_, links);
  if (links_ != nullptr) pool.give(links_, class_);
  links_ = links;
  class_ = static_cast<std::uint8_t>(sizeClass);
}

}  // namespace liveplan
