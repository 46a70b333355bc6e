#pragma once
// One page of the schema inventory from two observations: refused when they
// differ or when the caller's fingerprint is stale, and never longer than
// 7000 characters of JSON, shrunk item by item rather than cutting an item.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "schema_apply/inventory.hpp"

namespace kavro::schema_apply {

inline constexpr std::size_t kInventoryMaxPage = 64;
inline constexpr std::size_t kInventoryMaxResponseChars = 7000;

struct InventoryPageRequest {
  std::optional<std::string> fingerprint;
  std::uint64_t offset = 0;
  bool include_configuration = false;
};

// {"bounds":{…},"limits":[…]}: the same on every call.
[[nodiscard]] json::Value inventory_configuration();

[[nodiscard]] std::expected<json::Value, error::LibError> inventory_page(InventoryObservation first,
                                                                         InventoryObservation second,
                                                                         const InventoryPageRequest& request,
                                                                         std::size_t page_limit);

}  // namespace kavro::schema_apply
