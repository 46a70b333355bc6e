#pragma once
// Where modules' git working copies lie on disk. The root module's is the
// canonical module root; every other module's lies inside its parent's, under
// "modules/<key>" when that is already a real directory, else under
// "system/modules/<key>" (module::child_module_directory takes that one step).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string_view>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::registry {

// The registry read's LibError unchanged; LibError::Db with the text of a
// lookup or chain-walk failure (unknown, disabled, stale, broken chain);
// LibError::Io when the module root cannot be canonicalised. The directory
// itself need not exist.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, error::LibError>> module_repository_path(
    const db::DbClient& root_system, std::filesystem::path module_root, ModuleId module);

// The parent's directory, then one step down to `key`. A key that is not a
// module address is refused with its InvalidAddress text (LibError::Db).
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, error::LibError>> child_repository_path(
    const db::DbClient& root_system, std::filesystem::path module_root, ModuleId parent, std::string key);

// Creates the child's directory (and every missing directory on the way,
// umask-narrowed), then sets the child's own mode to 0700. The descent opens
// one component at a time and never follows a link: a link on the way fails
// with LibError::Io instead of leading out of the module root.
// LibError::Db "submodule repo root must be absolute", "submodule repo root
// `{root}` is not a present local directory: {io}", "submodule repo root must
// be a directory", the chain-walk text, or the key's InvalidAddress text.
[[nodiscard]] std::expected<std::filesystem::path, error::LibError> create_child_repository(
    const std::filesystem::path& module_root, const RegistrySnapshot& snapshot, const ModuleRef& parent,
    std::string_view key);

}  // namespace kavro::registry
