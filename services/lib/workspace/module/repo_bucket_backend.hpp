#pragma once
// The address of a module's file bucket `repo`, as the kernel's
// 030_buckets/repo.surql writes it: the module folder, with the option that
// keeps keys as they are written. Without it the engine's file backend
// lower-cases every key, and the folder's own path.

#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::module {

// "file:<folder>?lowercase_paths=false".
[[nodiscard]] std::string repo_bucket_backend(const std::filesystem::path& folder);

// Whether `backend` addresses `folder`: as above, or as "file:<folder>", the
// spelling of a bucket defined before keys kept their case.
[[nodiscard]] bool names_repo_bucket_folder(std::string_view backend, const std::filesystem::path& folder);

}  // namespace kavro::module
