#pragma once
// The one way the refresh replaces a file, for records and tree files alike:
// the file layer's atomic write with a ".refresh-" temporary sibling, its
// failures worded as the refresh words them.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "fs/dir_fd.hpp"
#include "module_refresh/refresh_error.hpp"

namespace kavro::module_refresh::detail {

// `name` is one component inside `dir`; `target` is its full path for the
// messages: "stage {}" over the error before the rename, "publish {}: {}"
// when the rename (or the directory sync after it) fails.
[[nodiscard]] std::expected<void, RefreshError> publish_atomically(const fs::DirFd& dir, std::string_view name,
                                                                   std::string_view bytes, mode_t mode,
                                                                   const std::filesystem::path& target);

}  // namespace kavro::module_refresh::detail
