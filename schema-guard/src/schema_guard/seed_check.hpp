#pragma once
// Seeds change rows, never schema: a seed source that holds any definition
// statement halts the apply.

#include <filesystem>

#include "schema_guard/halt.hpp"

namespace kavro::schema_guard {

// Checks the .surql files under `database_dir`/seed (passes when there is no
// such folder). Definitions nested in blocks or parentheses count too.
[[nodiscard]] GuardResult check_seed_has_no_ddl(const std::filesystem::path& database_dir);

}  // namespace kavro::schema_guard
