#include "liveplan/parent_list.h"

#include <algorithm>
#include <bit>

namespace liveplan {

void LinkPool::grow(int sizeClass) {
  // Chunks of 256 links, so that the pool holds little beyond the most links a run had at once.
  const std::size_t links = std::size_t{1} << sizeClass;
  const std::size_t arrays = 256 / links;
  std::vector<ParentLink*>& free = free_[static_cast<std::size_t>(sizeClass)];
  charge_.grow(arrays * (links * sizeof(ParentLink) + sizeof(ParentLink*)));
  chunks_.push_back(std::make_unique<ParentLink[]>(arrays * links));
  ParentLink* chunk = chunks_.back().get();
  free.reserve(free.capacity() + arrays);
  for (std::size_t a = arrays; a-- > 0;) free.push_back(chunk + a * links);
}

ParentLink* LinkPool::takeLarge(int sizeClass) {
  const std::size_t links = std::size_t{1} << sizeClass;
  charge_.grow(links * sizeof(ParentLink));
  return new ParentLink[links];
}

void LinkPool::giveLarge(ParentLink* a, int sizeClass) {
  const std::size_t links = std::size_t{1} << sizeClass;
  delete[] a;
  charge_.resize(charge_.bytes() - links * sizeof(ParentLink));
}

void ParentList::clear(LinkPool& pool) {
  if (links_ != nullptr) pool.give(links_, class_);
  pool.noteLive(-static_cast<long>(live_));
  links_ = nullptr;
  size_ = live_ = 0;
}

void ParentList::shrink(LinkPool& pool) {
  if (size_ == 0) {
    clear(pool);
  } else if (size_ <= capacity() / 4) {
    relocate(2 * size_, pool);
  }
}

void ParentList::relocate(std::uint32_t n, LinkPool& pool) {
  const int sizeClass = std::bit_width(n - 1);
  ParentLink* links = pool.take(sizeClass);
  std::copy(links_, links_ + size_, links);
  if (links_ != nullptr) pool.give(links_, class_);
  links_ = links;
  class_ = static_cast<std::uint8_t>(sizeClass);
}

}  // namespace liveplan
