/*
 * Hands the bytes to the file layer's atomic write and words a failure by the stage it reached.
 */
#include "module_refresh/detail/atomic_publish.hpp"

#include <fmt/format.h>

#include "fs/atomic_file_write.hpp"

namespace kavro::module_refresh::detail {

std::expected<void, RefreshError> publish_atomically(const fs::DirFd& dir, std::string_view name,
                                                     std::string_view bytes, mode_t mode,
                                                     const std::filesystem::path& target) {
  auto written = fs::write_file_atomic(dir, ".refresh-", name, bytes, mode);
  if (written) return {};
  // Only kWrite is reported as staging. After a "publish" error the target may already hold the
  // new bytes, since the directory sync follows the rename.
  if (written.error().kind == fs::AtomicWriteFailure::Kind::kWrite) {
    return std::unexpected(RefreshError::at("stage", target, written.error().error));
  }
  return std::unexpected(
      RefreshError::plain(fmt::format("publish {}: {}", target.string(), written.error().error.text())));
}

}  // namespace kavro::module_refresh::detail
