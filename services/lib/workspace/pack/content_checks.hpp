#pragma once
// The one gate every road by which a pack enters or changes inside a module
// passes before anything is written: the archive limits, the web section,
// the schema rules, the API and tool audiences, the secret scan, the touches
// and the tool and host-table rules, yielding a `CheckedPack`. Also the tree
// walk and conflict listing the lifecycle operations share.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_manifest.hpp"
#include "pack/pack_touches.hpp"
#include "pack/schema_checks.hpp"

namespace kavro::pack {

// A pack tree that passed the checks for one bound prefix.
struct CheckedPack {
  Manifest manifest;
  std::string bound_prefix;
  std::vector<SchemaObject> objects;
  Touches touches;
  std::vector<PackSchemaFile> schema_files;
};

// The view slugs the module web app keeps for its own pages.
inline constexpr std::string_view kCorePageIds[] = {"bots", "views", "users"};

// Receives a file's content and its path relative to the walk's root.
using PackFileVisitor = std::function<std::expected<void, std::string>(std::string_view, const std::string&)>;

// Visits every file below `folder`; a missing folder visits nothing. Refusals:
// "a pack cannot contain .git" (any but the top one), "a pack file cannot be a
// symlink", "a pack path escaped its folder", the system's text, the visitor's.
[[nodiscard]] std::expected<void, std::string> walk_pack_files(const std::filesystem::path& root,
                                                               const std::filesystem::path& folder,
                                                               const PackFileVisitor& visit);

// The files holding a line that begins "<<<<<<< " or ">>>>>>> ", sorted.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_conflicted_pack_files(
    const std::filesystem::path& pack_folder);

// The notice for packs that keep their screens in a repository of their own.
[[nodiscard]] std::string separate_screen_repository_notice(std::vector<std::string> names);

// Checks a pack whose manifest is parsed (and, for another bound prefix,
// rewritten). The first refusal is returned as a text for people.
[[nodiscard]] std::expected<CheckedPack, std::string> check_pack_contents(const std::filesystem::path& module_root,
                                                                          const std::filesystem::path& pack_folder,
                                                                          std::string_view bound_prefix,
                                                                          Manifest manifest);

// The bound prefix checked, pack.json read, then check_pack_contents. First
// refusal: "a bound prefix is a lowercase word starting with a letter".
[[nodiscard]] std::expected<CheckedPack, std::string> check_pack_at_prefix(const std::filesystem::path& module_root,
                                                                           const std::filesystem::path& pack_folder,
                                                                           std::string_view bound_prefix);

}  // namespace kavro::pack
