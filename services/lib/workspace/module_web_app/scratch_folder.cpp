/*
 * Makes a randomly named folder and ties its life to one object, whose destructor deletes the tree
 * unless a move has handed it on.
 */
#include "module_web_app/scratch_folder.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "fs/atomic_file_write.hpp"

namespace kavro::module_web_app {

// Names are random, so a clash is rare; a few tries absorb one.
constexpr int kScratchNameAttempts = 16;

std::optional<ScratchFolder> ScratchFolder::create(const std::filesystem::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kScratchNameAttempts; ++attempt) {
    auto candidate = parent / (std::string(prefix) + fs::random_name_suffix());
    std::error_code ec;
    // False without an error means a directory of that name already exists, so the loop draws
    // another name rather than adopt it.
    if (std::filesystem::create_directory(candidate, ec) && !ec) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
      return ScratchFolder(std::move(candidate));
    }
  }
  return std::nullopt;
}

// An emptied path tells the old object's destructor to delete nothing.
ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kavro::module_web_app
