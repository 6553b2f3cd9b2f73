/*
 * Carves link arrays for the pool out of chunks, and moves a parent list to another array or
 * empties it.
 */
#include "liveplan/parent_list.h"

#include <algorithm>

namespace liveplan {

void LinkPool::grow(std::size_t sizeClass) {
  // Chunks of 256 links, so that the pool holds little beyond the most links a run had at once.
  const std::size_t links = std::size_t{1} << sizeClass;
  // Class 3 gives 32 arrays of 8 links; above class 8 this would be 0.
  const std::size_t arrays = 256 / links;
  std::vector<ParentLink*>& free = free_[sizeClass];
  charge_.grow(arrays * (links * sizeof(ParentLink) + sizeof(ParentLink*)));
  chunks_.push_back(std::make_unique<ParentLink[]>(arrays * links));
  ParentLink* chunk = chunks_.back().get();
  free.reserve(free.capacity() + arrays);
  // Pushed from the last down, so the chunk's lowest array ends at the back of the free list.
  for (std::size_t a = arrays; a-- > 0;) free.push_back(chunk + a * links);
}

ParentLink* LinkPool::takeLarge(std::uint32_t links) {
  charge_.grow(std::size_t{links} * sizeof(ParentLink));
  return new ParentLink[links];
}

void LinkPool::giveLarge(ParentLink* a, std::uint32_t links) {
  delete[] a;
  charge_.resize(charge_.bytes() - std::size_t{links} * sizeof(ParentLink));
}

void ParentList::clear(LinkPool& pool) {
  if (links_ != nullptr) pool.give(links_, capacity_);
  pool.noteLive(-static_cast<long>(live_));
  links_ = nullptr;
  size_ = live_ = capacity_ = 0;
}

void ParentList::shrink(LinkPool& pool) {
  if (size_ == 0) {
    clear(pool);
  } else if (size_ <= capacity_ / 4) {
    // With 4 of 16 links used this asks for room for 8, leaving slack for appends.
    relocate(2 * size_, pool);
  }
}

void ParentList::relocate(std::uint32_t n, LinkPool& pool) {
  const std::uint32_t room = LinkPool::lengthFor(n);
  ParentLink* links = pool.take(room);
  // Removed links are copied too: joins keep the indices of their links, which must not change
  // here.
  std::copy(links_, links_ + size_, links);
  if (links_ != nullptr) pool.give(links_, capacity_);
  links_ = links;
  capacity_ = room;
}

}  // namespace liveplan
