// What the walks of both programs over an operator's parent list share.
#pragma once

#include <cstdint>

namespace core {

// The key bits of a link whose probe reads no key: every value may match, so the filter lets
// every probe through.
inline constexpr std::uint64_t kAnyKey = ~std::uint64_t{0};

// An expiry walk finds this many due parents, asks for their stores and then for their
// blocks, and only then purges them: the stores lie scattered through memory, and a purge
// reads its store, then its block's header.
inline constexpr std::uint32_t kExpiryBatch = 8;

}  // namespace core
