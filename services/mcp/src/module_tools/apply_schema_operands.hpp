#pragma once
// apply_schema's choice between applying and reading a page of the schema
// source inventory, the refusal of mixed operands, and the texts its failure
// classification uses: the schema file a sync failure blames, and the text
// when nothing finer applies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tool_kit/schema_query_args.hpp"

namespace kavro::module_tools {

inline constexpr std::uint64_t kInventoryDefaultLimit = 32;

inline constexpr std::string_view kGenericApplyFailure =
    "apply_schema: apply_failed: DeruvudIra did not complete; inspect the selected module before retrying. This is "
    "not success and does not invent rollback.";

struct InventoryRequest {
  std::optional<std::string> fingerprint;
  std::uint64_t offset = 0;
  std::uint64_t limit = kInventoryDefaultLimit;
  bool include_configuration = false;

  friend bool operator==(const InventoryRequest&, const InventoryRequest&) = default;
};

// No inventory asked (the apply goes on), the page asked, or the refusal of
// paging operands without inventory or of inventory mixed with a migration.
// The upper bounds of limit and offset are the reader's.
struct NoInventory {
  friend bool operator==(const NoInventory&, const NoInventory&) = default;
};
using InventoryOperands = std::variant<NoInventory, InventoryRequest, std::string>;

[[nodiscard]] InventoryOperands check_inventory_operands(const tool_kit::ApplySchemaArgs& args);

// The schema file ("database/schema/….surql", 16 to 240 bytes of plain
// characters, no empty, "." or ".." segment) that a sync failure text names
// after "schema file '" or else after "error applying "; nothing otherwise.
[[nodiscard]] std::optional<std::string> failing_schema_file(std::string_view text);

[[nodiscard]] inline std::string generic_apply_failure() { return std::string(kGenericApplyFailure); }

}  // namespace kavro::module_tools
