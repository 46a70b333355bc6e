#pragma once
// The statement the administrator override layer runs for one override, or
// the halt when the shipped definition it restates is gone.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"

namespace kavro::schema_guard {
struct AdminOverride;
}

namespace kavro::schema_apply {

// The statement to run for one override: its own statement (a function or
// event replaced whole) or its permissions merged onto the last shipped text.
// LibError::Db "Schema apply halted: an admin override in {file} names
// {object} and the shipped definition is gone." when nothing is shipped.
[[nodiscard]] std::expected<std::string, error::LibError> admin_override_orphan_halt(
    std::string_view file, const schema_guard::AdminOverride& item, const std::vector<std::string>& shipped);

}  // namespace kavro::schema_apply
