/*
 * Maps an environment variable to a store mode by exact comparison: "Scan" or a trailing blank
 * throws.
 */
#include "core/store_mode.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace core {

StoreMode storeModeFromEnvironment() {
  const char* value = std::getenv(kStoreModeVariable);
  if (value == nullptr) return StoreMode::kAuto;
  const std::string_view v = value;
  if (v == "auto") return StoreMode::kAuto;
  if (v == "scan") return StoreMode::kScan;
  // Shown printable and short: the value comes from outside.
  std::string shown;
  // substr stops at a shorter value's end; a multi-byte character gives one '?' per byte.
  for (const char c : v.substr(0, 32)) shown += (c >= ' ' && c <= '~') ? c : '?';
  throw InvalidInput{std::string(kStoreModeVariable) + " is \"" + shown +
                     "\"; it must be auto or scan"};
}

}  // namespace core
