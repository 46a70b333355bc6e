#pragma once
// The schema guard's front door: every static check over a module's schema
// folder in a fixed order, stopping at the first halt. Layout read: the
// schema folder (database/schema), its parent with kernel-contract.json, seed
// and admin, and the extension area 900_extension inside the schema folder.

#include <filesystem>

#include "schema_guard/halt.hpp"

namespace kavro::schema_guard {

inline constexpr const char* kKernelContractFileName = "kernel-contract.json";

// Success or the first halt. Steps: the schema folder itself, the walk and
// read of every source, the kernel-contract probe (a managed DEFINE ACCESS user
// ON DATABASE requires kernel-contract.json beside the schema folder), secret
// literals, reviewed removals, comments, admin sources, the extension and
// admin areas, database authority, seeds, and the kernel contract check.
[[nodiscard]] GuardResult check_schema_sources(const std::filesystem::path& schema_dir);

// The extension fence (SchemaHalt code 3 on findings), then the
// administrator-override markers.
[[nodiscard]] GuardResult check_extension_and_admin_areas(const std::filesystem::path& schema_dir);

}  // namespace kavro::schema_guard
