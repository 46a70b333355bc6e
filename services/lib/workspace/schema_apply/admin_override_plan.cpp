/*
 * Chooses the text to run for one override from the shipped definitions passed in, and does no
 * database work itself.
 */
#include "schema_apply/admin_override_plan.hpp"

#include <fmt/format.h>

#include "schema_guard/admin_override.hpp"

namespace kavro::schema_apply {

std::expected<std::string, error::LibError> admin_override_orphan_halt(std::string_view file,
                                                                       const schema_guard::AdminOverride& item,
                                                                       const std::vector<std::string>& shipped) {
  if (shipped.empty()) {
    std::string object = item.head.kind + " " + item.head.name;
    if (item.head.table) object += " ON " + *item.head.table;
    return std::unexpected(error::LibError::db(fmt::format(
        "Schema apply halted: an admin override in {} names {} and the shipped definition is gone.", file, object)));
  }
  // The empty check above comes first for two reasons: `back()` needs an element, and an override
  // that replaces the whole object must also halt once nothing is shipped.
  if (item.replace) return item.statement;
  return schema_guard::merge_admin_override(shipped.back(), item.permissions, item.comment);
}

}  // namespace kavro::schema_apply
