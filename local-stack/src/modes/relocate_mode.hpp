#pragma once
// The relocate-rocksdb mode: moves a stopped local database's folder from
// the module root, where older roots kept it, into the root's `.kavro`
// folder, or makes sure the new folder exists. It refuses when both places
// hold data, touches only the file system and checks for no running server:
// the operator stops it first.

#include <expected>
#include <filesystem>
#include <string_view>

#include "error/context_error.hpp"

namespace kavro::modes {

inline constexpr std::string_view kRocksdbDirName = "surrealdb-data-rocksdb";

// Writes nothing on success; the first failure ends it, steps already done
// stay done.
[[nodiscard]] std::expected<void, error::ContextError> relocate_rocksdb(const std::filesystem::path& module_root);

}  // namespace kavro::modes
