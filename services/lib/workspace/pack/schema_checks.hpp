#pragma once
// The checks on a pack's SurrealQL files: only commented DEFINE statements
// of the kinds a pack may own, every name under the bound prefix, nothing the
// module's kernel schema defines, no credential-shaped literal and no new
// required field on a host table. Also the listing of a pack's schema files
// that the prefix rewrite shares.

#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_touches.hpp"

namespace kavro::pack {

struct PackSchemaFile {
  std::string path;  // relative to the pack's database/schema, forward slashes
  std::string text;
  friend bool operator==(const PackSchemaFile&, const PackSchemaFile&) = default;
};

struct KernelObject {
  std::string kind;
  std::string name;
  std::optional<std::string> scope;
  friend auto operator<=>(const KernelObject&, const KernelObject&) = default;
};
using KernelObjects = std::set<KernelObject>;

struct PackSchema {
  std::vector<SchemaObject> objects;  // sorted by kind, scope (absent first), name
  std::vector<PackSchemaFile> files;  // in path order
};

// The pack's `.surql` files (relative to the pack folder, path order); empty
// when the folder is no directory. Refusals: "a pack cannot contain .git", "a
// pack file cannot be a symlink", "a pack path escaped its folder", "pack
// schema files belong in database/schema", the system's text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_pack_schema_files(
    const std::filesystem::path& pack_folder);

// Whether `path`, made relative to `base`, is UTF-8 text under "database/schema/".
[[nodiscard]] bool is_schema_source_path(const std::filesystem::path& base, const std::filesystem::path& path);

// The DEFINE heads of the module's kernel schema folder (the extension area
// left out). Refusals: "a pack file cannot be a symlink", "a module schema
// path escaped its folder", the system's text.
[[nodiscard]] std::expected<KernelObjects, std::string> collect_kernel_objects(
    const std::filesystem::path& module_root);

// The statement, comment, head and kind rules over every schema file.
[[nodiscard]] std::expected<PackSchema, std::string> check_pack_schema(const std::filesystem::path& pack_folder,
                                                                       std::string_view bound_prefix,
                                                                       const KernelObjects& kernel);

// Refusal: "a pack schema file contains a secret-shaped literal", or the
// scan's own error text. No files: nothing is scanned.
[[nodiscard]] std::expected<void, std::string> scan_pack_schema_secrets(const std::filesystem::path& pack_folder,
                                                                        const std::vector<PackSchemaFile>& files);

// Refusal: "field {} on host table {} must admit NONE or carry VALUE", or the
// stranding reader's text.
[[nodiscard]] std::expected<void, std::string> check_host_table_fields(std::string_view bound_prefix,
                                                                       const std::vector<PackSchemaFile>& files);

// Refusal: "a pack removal only emits lowercase schema names".
[[nodiscard]] std::expected<void, std::string> pack_removal_names_error(std::string_view name);

}  // namespace kavro::pack
