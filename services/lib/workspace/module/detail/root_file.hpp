#pragma once
// Reading the small files a module keeps at fixed places below its root
// (configuration, lifetime file) without following a link anywhere on the
// way, so a repository filled by a pull cannot point them at a file outside.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/fs_error.hpp"

namespace kavro::module::detail {

// Larger than any configuration written by hand or by these writers; a bigger
// file is refused before it is read into memory.
inline constexpr std::uint64_t kMaxRootFileBytes = 1 << 20;

// True when an entry of any kind (a link included) is at `relative`
// ("module.config.json", "system/module.config.json"); false when it is
// missing or cannot be looked at.
[[nodiscard]] bool root_entry_exists(const std::filesystem::path& root, std::string_view relative);

// The bytes of the regular file at `relative`; nothing when it or a
// directory on the way is missing. A link anywhere, a file of another kind
// or one over kMaxRootFileBytes is an error.
[[nodiscard]] std::expected<std::optional<std::string>, fs::Error> read_root_file(const std::filesystem::path& root,
                                                                                  std::string_view relative);

// Removes the non-directory entry at `relative`; a missing one is success.
[[nodiscard]] std::expected<void, fs::Error> remove_root_file(const std::filesystem::path& root,
                                                              std::string_view relative);

}  // namespace kavro::module::detail
