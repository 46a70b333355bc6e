/*
 * Builds the `file:` address of a module folder's bucket and recognises it in either spelling.
 * Whole strings are compared, so `/m/a/` and `/m/a` count as different folders.
 */
#include "module/repo_bucket_backend.hpp"

namespace kavro::module {
namespace {

constexpr std::string_view kKeysAsWritten = "?lowercase_paths=false";

std::string lower_casing_backend(const std::filesystem::path& folder) { return "file:" + folder.native(); }

}  // namespace

std::string repo_bucket_backend(const std::filesystem::path& folder) {
  return lower_casing_backend(folder) + std::string(kKeysAsWritten);
}

bool names_repo_bucket_folder(std::string_view backend, const std::filesystem::path& folder) {
  return backend == repo_bucket_backend(folder) || backend == lower_casing_backend(folder);
}

}  // namespace kavro::module
